// SPDX-License-Identifier: MIT
#include "batch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "descriptor.h"

namespace {

// The pipe's capacity asked for: 2 calls a MiB at any block size. More is
// refused to unprivileged users by default (fs.pipe-max-size).
constexpr int pipe_bytes = 1 << 20;

}  // namespace

batch_pipe open_batch_pipe(std::int32_t bs, int in_pipe) {
    int ends[2];
    if (bs <= 0 || pipe2(ends, O_CLOEXEC) != 0) return {};
    batch_pipe p;
    p.from = above_std(ends[0]);
    p.to = above_std(ends[1]);
    // The capacity granted, or the pipe's own where more is refused.
    int room = p.from < 0 || p.to < 0 ? -1 : fcntl(p.to, F_SETPIPE_SZ, pipe_bytes);
    if (room <= 0 && p.to >= 0) room = fcntl(p.to, F_GETPIPE_SZ);
    // A move from a pipe stops short when the batch pipe runs out of slots
    // as well as when the input runs dry, and only the second is a short
    // read: the empty batch pipe must have a slot for every one the input
    // has. A larger input pipe costs the producer nothing but the pages it
    // fills, and one move a MiB where 64 KiB ones took sixteen.
    int in_room = 0;
    if (in_pipe >= 0) {
        in_room = fcntl(in_pipe, F_GETPIPE_SZ);
        if (in_room > 0 && in_room < room) in_room = std::max(in_room, fcntl(in_pipe, F_SETPIPE_SZ, room));
    }
    if (p.from < 0 || room <= 0 || in_room < 0 || in_room > room) {
        close(p.from);
        close(p.to);
        return {};
    }
    // Whole blocks a batch, so that a move from a pipe that stops at what it
    // asked for ends on a block. A block larger than the pipe moves in
    // several batches: from a pipe, each move still takes all the pipe
    // holds (it holds no more than the batch pipe), as a read of the block
    // would; a file's blocks are counted as they complete.
    const std::size_t block = static_cast<std::size_t>(bs), size = static_cast<std::size_t>(room);
    p.request = block <= size ? size - size % block : size;
    return p;
}

// A read of one byte takes a whole packet: of a copy of what the pipe
// holds, a packet first leaves less than all but that byte.
bool holds_packets(int in_pipe) {
    int copy[2];
    if (pipe2(copy, O_CLOEXEC) != 0) return false;
    const ssize_t held = tee(in_pipe, copy[1], std::size_t(INT_MAX), 0);
    char first;
    int left = 0;
    const bool packet = held > 1 && read(copy[0], &first, 1) == 1 && ioctl(copy[0], FIONREAD, &left) == 0 &&
                        left < held - 1;
    close(copy[0]);
    close(copy[1]);
    return packet;
}

ssize_t batch_in(const batch_pipe& pipe, int in_fd) {
    return splice(in_fd, nullptr, pipe.to, nullptr, pipe.request, 0);
}

std::size_t batch_out(const batch_pipe& pipe, int out_fd, std::size_t size) {
    return splice_all(pipe.from, out_fd, size);
}

std::size_t drain_batch(const batch_pipe& pipe, int out_fd, std::size_t size, char* buffer,
                        std::size_t buffer_size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = read(pipe.from, buffer, std::min(buffer_size, size - done));
        if (got <= 0) {
            if (got == 0) errno = EIO;
            break;
        }
        const std::size_t written = write_all(out_fd, buffer, static_cast<std::size_t>(got));
        done += written;
        if (written < static_cast<std::size_t>(got)) break;
    }
    return done;
}
