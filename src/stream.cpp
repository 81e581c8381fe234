// SPDX-License-Identifier: MIT
#include "stream.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/socket.h>

#include "descriptor.h"

stream examine(int fd, const char* name) {
    stream s{fd, name, {}};
    if (fstat(fd, &s.st) != 0) s.st = {};
    return s;
}

// Files of size 0 (procfs, sysfs) may return short reads anywhere, like
// pipes and terminals.
bool fills_blocks(const stream& s) {
    return S_ISBLK(s.st.st_mode) || (S_ISREG(s.st.st_mode) && s.st.st_size > 0);
}

bool piped(const stream& s) { return S_ISFIFO(s.st.st_mode); }

// A batch to a socket that keeps records would merge blocks into one
// datagram. An output pipe is written, never moved into: a move keeps a
// packet whole downstream, where a read of less would lose the rest of it,
// and takes a pipe slot whatever its size, where written bytes share the
// slots' pages (a reader that drains the pipe only now and then would stall
// us long before it holds what writes would have put there).
bool takes_batches(const stream& s) {
    return !(S_ISSOCK(s.st.st_mode) && keeps_records(s.fd)) && !piped(s);
}

bool keeps_packets(const stream& s) {
    const int flags = piped(s) ? fcntl(s.fd, F_GETFL) : 0;
    return flags == -1 || (flags & O_DIRECT) != 0;
}

// Into a pipe, bytes written go into the pages of the writes before them,
// so a span fills the pipe as its blocks would: a span costs what a plain
// copy costs, where a write a block cost a call a block. Each packet is a
// block, and from an input whose reads may fall short anywhere (a socket,
// a terminal, a procfs file) only reads of `bs` say where the chunks end.
route choose_route(const stream& in, const stream& out, std::size_t bs, bool from_splash) {
    if (bs == 0 || from_splash || !(fills_blocks(in) || piped(in))) return route::blocks;
    if (takes_batches(out)) return route::batches;
    return piped(out) && !keeps_packets(out) ? route::spans : route::blocks;
}

// From a pipe, a batch asks for all the batch pipe holds, so that a move
// always takes all the input pipe holds and never splits what one write put
// there. Elsewhere, whole blocks a batch, so that a move that stops at what
// it asked for ends on a block; a block larger than the pipe moves in
// several batches, and a file's blocks are counted as they complete.
std::size_t batch_request(std::size_t bs, std::size_t room, bool from_pipe) {
    return !from_pipe && bs > 0 && bs <= room ? room - room % bs : room;
}

std::size_t largest_write(std::size_t request, std::size_t bs, std::size_t piece) {
    return std::min(request > 0 ? request : bs, piece);
}

std::size_t pipe_tail(std::size_t tail, std::size_t size, std::size_t page) {
    const std::size_t odd = size % page;
    if (size == 0) return tail;
    if (tail > 0 && odd > 0 && tail + odd <= page) return size > odd ? 0 : (tail + odd) % page;
    return odd;
}

std::size_t top_up(std::size_t tail, std::size_t size, std::size_t bs, std::size_t page) {
    const std::size_t room = page - tail;
    if (tail == 0) return 0;  // no page to top up: one write fills its pages
    if (size <= room) return size;
    if (bs <= room) return room / bs * bs;
    const std::size_t block = std::min(bs, size);
    const std::size_t odd = block % page;
    return block >= page && odd > 0 && odd <= room ? block : 0;
}
