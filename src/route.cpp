// SPDX-License-Identifier: MIT
#include "route.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/socket.h>

#include "writeback.h"

stream examine(int fd, const char* name, bool opened, off_t start) {
    stream s{fd, name, {}, opened, start};
    if (fstat(fd, &s.st) != 0) s.st = {};
    return s;
}

// Files of size 0 (procfs, sysfs) may return short reads anywhere, like
// pipes and terminals.
bool fills_blocks(const stream& s) {
    return S_ISBLK(s.st.st_mode) || (S_ISREG(s.st.st_mode) && s.st.st_size > 0);
}

bool piped(const stream& s) { return S_ISFIFO(s.st.st_mode); }

namespace {

// What one read asks for on the spans route from an input that fills its
// blocks: what a plain copy reads and writes at once, small enough that it
// is still in the cache when it is written.
constexpr std::size_t span_bytes = std::size_t(128) << 10;

// A datagram or seqpacket socket: each write there is one record, so blocks
// must go one write each, never merged. Anything but a socket answers
// ENOTSOCK: no need to look at the type first.
bool keeps_records(int fd) {
    int type = 0;
    socklen_t size = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type != SOCK_STREAM;
}

// A batch to a socket that keeps records would merge blocks into one
// datagram. An output pipe is written, never moved into: a move keeps a
// packet whole downstream, where a read of less would lose the rest of it,
// and takes a pipe slot whatever its size, where written bytes share the
// slots' pages (a reader that drains the pipe only now and then would stall
// us long before it holds what writes would have put there).
bool takes_batches(const stream& s) {
    return !(S_ISSOCK(s.st.st_mode) && keeps_records(s.fd)) && !piped(s);
}

// An output pipe whose writes are kept apart (packet mode: O_DIRECT on its
// write end), each one a packet that a read takes alone.
bool keeps_packets(const stream& s) {
    const int flags = piped(s) ? fcntl(s.fd, F_GETFL) : 0;
    return flags == -1 || (flags & O_DIRECT) != 0;
}

// An input pipe that a read waits on: open for reading, and blocking. A
// batch or a span waits for the pipe's bytes (a poll, a tee), where a read
// of a write end fails at once (EBADF) and one of an empty non-blocking
// pipe answers EAGAIN: those are read block by block, and end as reads end.
bool reads_wait(const stream& s) {
    const int flags = fcntl(s.fd, F_GETFL);
    return flags != -1 && (flags & O_ACCMODE) != O_WRONLY && (flags & O_NONBLOCK) == 0;
}

}  // namespace

// Into a pipe, bytes written go into the pages of the writes before them,
// so a span fills the pipe as its blocks would: a span costs what a plain
// copy costs, where a write a block cost a call a block. Each packet is a
// block, and from an input whose reads may fall short anywhere (a socket,
// a terminal, a procfs file) only reads of `bs` say where the chunks end.
// A `bs` of 0 reads nothing, and blocks do that.
route choose_route(const stream& in, const stream& out, std::size_t bs, bool from_splash) {
    if (bs == 0 || from_splash || !(fills_blocks(in) || (piped(in) && reads_wait(in)))) return route::blocks;
    if (takes_batches(out)) return route::batches;
    return piped(out) && !keeps_packets(out) ? route::spans : route::blocks;
}

// From a pipe, a batch asks for all the batch pipe holds, so that a move
// always takes all the input pipe holds and never splits what one write put
// there. Elsewhere, whole blocks a batch, so that a move that stops at what
// it asked for ends on a block; a block larger than the pipe (or of 0
// bytes) moves in batches of all it holds, and a file's blocks are counted
// as they complete.
std::size_t batch_request(std::size_t bs, std::size_t room, bool from_pipe) {
    return !from_pipe && bs > 0 && bs <= room ? room - room % bs : room;
}

// Spans from a file read whole blocks, as a batch would; from a pipe all it
// holds, once the look has seen it.
copy_plan plan_copy(const stream& in, const stream& out, std::size_t bs, bool from_splash) {
    copy_plan p{choose_route(in, out, bs, from_splash), {}, {}, 0, bs, 0};
    if (p.way == route::batches) {
        p.batches = open_batch_pipe(piped(in) ? in.fd : -1);
        p.batches.request = batch_request(bs, p.batches.room, piped(in));
    } else if (p.way == route::spans) {
        if (piped(in)) p.look = open_look(in.fd, 0);
        p.span = piped(in) ? p.look.room : batch_request(bs, span_bytes, false);
        p.buffer = std::max(bs, p.span);
    }
    if ((p.way == route::batches && p.batches.request == 0) || (p.way == route::spans && p.span == 0))
        p.way = route::blocks;
    p.window = window_for(bs, p.way == route::batches ? p.batches.request : p.span);
    return p;
}
