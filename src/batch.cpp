// SPDX-License-Identifier: MIT
#include "batch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "descriptor.h"
#include "stream.h"

namespace {

// The pipe's capacity asked for: 2 calls a MiB at any block size. More is
// refused to unprivileged users by default (fs.pipe-max-size).
constexpr int pipe_bytes = 1 << 20;
// The look's pieces: any size does, whatever the machine's pages are.
constexpr std::size_t piece = 4096;

// A pipe of at least `room` bytes (its own capacity where `room` is 0),
// both ends above the standard streams; false, nothing left open, where
// none can be had.
[[gnu::noinline]] bool open_pipe(int (&ends)[2], int& room) {
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    ends[0] = above_std(ends[0]);
    ends[1] = above_std(ends[1]);
    // Either end may have found no number above the standard streams: then
    // there is no pipe, whatever the other end's capacity.
    const bool both = ends[0] >= 0 && ends[1] >= 0;
    int got = both ? fcntl(ends[1], F_SETPIPE_SZ, room > 0 ? room : pipe_bytes) : -1;
    if (both && got <= 0 && room == 0) got = fcntl(ends[1], F_GETPIPE_SZ);
    if (got <= 0 || got < room) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    room = got;
    return true;
}

}  // namespace

batch_pipe open_batch_pipe(std::size_t bs, int in_pipe, bool moved) {
    int ends[2], look[2];
    int room = 0;  // the capacity granted, or the pipe's own where more is refused
    batch_pipe p;
    if (moved) {
        if (!open_pipe(ends, room)) return {};
        p.from = ends[0];
        p.to = ends[1];
    }
    // A move from a pipe stops short when the batch pipe runs out of slots
    // as well as when the input runs dry, and only the second is a short
    // read: the empty batch pipe must have a slot for every one the input
    // has. A larger input pipe costs the producer nothing but the pages it
    // fills, and one move a MiB where 64 KiB ones took sixteen. A packet
    // can come at any moment, and each batch is looked at in a copy: no
    // copy, no batches. Without a batch pipe, the look's room is the one
    // the input must fit in.
    if (in_pipe >= 0) {
        int look_room = room;
        p.drop = open_above_std("/dev/null", O_WRONLY | O_CLOEXEC);
        // Its read end alone does not wait: a look reads what is there. A tee
        // from the input into it waits for bytes, as a read of the input does
        // (a tee into a pipe that does not wait would not).
        const bool look_ok = p.drop >= 0 && open_pipe(look, look_room);
        if (look_ok) {
            p.look_from = look[0];
            p.look_to = look[1];
            room = look_room;
        }
        int in_room = look_ok && fcntl(look[0], F_SETFL, O_NONBLOCK) == 0 ? fcntl(in_pipe, F_GETPIPE_SZ) : -1;
        if (in_room > 0 && in_room < room) in_room = std::max(in_room, fcntl(in_pipe, F_SETPIPE_SZ, room));
        if (in_room <= 0 || in_room > room) {
            close_batch_pipe(p);
            return {};
        }
    }
    p.request = batch_request(bs, static_cast<std::size_t>(room), in_pipe >= 0);
    return p;
}

bool refused(int error, bool worked) {
    return error == EINVAL || (!worked && (error == EPERM || error == ENOSYS));
}

namespace {

// The input pipe still holds no more than a batch takes. The producer may
// enlarge its pipe after our look at it (the two start together): a move
// or a look of `request` bytes would then stop inside what it holds, and
// inside a write (a packet), where reads of `bs` go on past it.
bool within_batch(const batch_pipe& pipe, int in_fd) {
    const int size = fcntl(in_fd, F_GETPIPE_SZ);
    return size > 0 && std::size_t(size) <= pipe.request;
}

}  // namespace

// From a pipe, the bytes are waited for before its size is looked at: a
// producer enlarges its pipe before it writes, while a move would be
// waiting already. (One that enlarges it between the look and the move,
// a matter of microseconds, is not seen.)
ssize_t batch_in(batch_pipe& pipe, int in_fd) {
    pollfd ready{in_fd, POLLIN, 0};
    if (pipe.look_from >= 0 && (poll(&ready, 1, -1) < 0 || !within_batch(pipe, in_fd))) {
        errno = EINVAL;
        return -1;
    }
    const ssize_t got = splice(in_fd, nullptr, pipe.to, nullptr, pipe.request, 0);
    pipe.moved = pipe.moved || got > 0;
    return got;
}

[[gnu::noinline]] void close_batch_pipe(batch_pipe& pipe) {
    for (int* fd : {&pipe.from, &pipe.to, &pipe.look_from, &pipe.look_to, &pipe.drop}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    pipe.request = 0;
}

namespace {

// The second look of holds_packets: the last two of the `size` bytes that
// the pipe `from` holds, in a copy, read one at a time (the rest of the copy
// dropped unread, through /dev/null); true where the first read drops the
// second byte, which only a packet of two bytes or more ending there does.
bool ends_in_a_packet(const batch_pipe& pipe, int from, std::size_t size) {
    char last[2];
    return size >= 2 && (tee(from, pipe.look_to, size, 0) != ssize_t(size) ||
                         splice_all(pipe.look_from, pipe.drop, size - 2) != size - 2 ||
                         read(pipe.look_from, last, 1) != 1 || read(pipe.look_from, last + 1, 1) != 1);
}

}  // namespace

// A read stops at the end of the first packet it meets, and drops what it
// did not ask for of a packet; a count shows a packet only where the read
// stopped short of what it asked for, or drops bytes a later read misses.
// So two copies of the batch are looked at:
// - one read of all of it: a packet that ends before the last byte stops it
//   short, wherever it ends;
// - the last two bytes alone, read one at a time (the rest of the copy is
//   dropped unread, through /dev/null): a last packet of two bytes or more
//   loses its last byte to the first read.
// A last packet of one byte is not seen, and needs not be: no packet comes
// before it, and a read of `bs` takes it whole, as it would a plain byte.
bool holds_packets(const batch_pipe& pipe, std::size_t size) {
    if (pipe.look_from < 0 || tee(pipe.from, pipe.look_to, size, 0) != ssize_t(size)) return true;
    // The bytes land on one piece of memory again and again: nothing but the
    // look is paid for. (A batch larger than the pieces, which no pipe here
    // holds, would read short: packets, as far as this look can tell.)
    static char sink[piece];
    iovec pieces[pipe_bytes / piece];
    std::size_t count = 0;
    for (std::size_t at = 0; at < size && count < sizeof pieces / sizeof pieces[0]; at += piece)
        pieces[count++] = {sink, std::min(piece, size - at)};
    return readv(pipe.look_from, pieces, int(count)) != ssize_t(size) || ends_in_a_packet(pipe, pipe.from, size);
}

ssize_t span_in(batch_pipe& pipe, int in_fd, char* buffer, bool& off) {
    const ssize_t got = tee(in_fd, pipe.look_to, pipe.request, 0);
    if (got < 0 && refused(errno, pipe.looked)) off = true;
    if (got <= 0) return off ? 0 : got;
    pipe.looked = true;
    const std::size_t size = static_cast<std::size_t>(got);
    // The first look: one read of all of it, into the buffer, which a packet
    // that ends before the last byte stops short. The second as above. A
    // look that filled the look pipe took all the input held, unless the
    // input has been enlarged since.
    off = read(pipe.look_from, buffer, size) != got || ends_in_a_packet(pipe, in_fd, size) ||
          (size == pipe.request && !within_batch(pipe, in_fd));
    if (off) return 0;
    // Plain bytes: taken from the input now, as a read would have taken them.
    const std::size_t taken = splice_all(in_fd, pipe.drop, size);
    if (taken == 0 && refused(errno, pipe.moved)) off = true;
    pipe.moved = true;
    return off ? 0 : taken == size ? got : -1;
}

ssize_t batch_read(const batch_pipe& pipe, char* buffer, std::size_t bs) {
    return bytes_held(pipe.from) > 0 ? read(pipe.from, buffer, bs) : 0;
}

std::size_t batch_out(const batch_pipe& pipe, int out_fd, std::size_t size) {
    return splice_all(pipe.from, out_fd, size);
}
