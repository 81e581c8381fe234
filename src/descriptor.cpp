// SPDX-License-Identifier: MIT
#include "descriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// A descriptor lands on 0, 1 or 2 only when that stream was closed at start;
// costs nothing when the standard streams are open.
int above_std(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    // Where the limit on descriptors is 3 or less, F_DUPFD answers that 3 is
    // out of range (EINVAL): no descriptor is left for us, and that is what
    // the user must read.
    const int saved = moved == -1 && errno == EINVAL ? EMFILE : errno;
    close(fd);
    errno = saved;
    return moved;
}

int open_above_std(const char* path, int flags, mode_t mode) {
    return above_std(open(path, flags, mode));
}

// More than the pipe-max-size limit is refused to unprivileged users by
// default: then the pipe's own capacity does where any will.
bool open_pipe(int (&ends)[2], int& room) {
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

// EINVAL (a file system or a descriptor that takes none) at any time; EPERM
// or ENOSYS (a sandbox's filter) only where the call has not worked before:
// afterwards they are the copy's own failure.
bool refused(int error, bool worked) {
    return error == EINVAL || (!worked && (error == EPERM || error == ENOSYS));
}

namespace {

// Calls `move(done)` until `size` bytes are moved; a call that moves nothing
// would move nothing again: fail with EIO, never spin.
template <typename Move>
std::size_t move_all(std::size_t size, Move move) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t moved = move(done);
        if (moved <= 0) {
            if (moved == 0) errno = EIO;
            break;
        }
        done += static_cast<std::size_t>(moved);
    }
    return done;
}

}  // namespace

std::size_t write_all(int fd, const char* data, std::size_t size) {
    return move_all(size, [&](std::size_t done) { return write(fd, data + done, size - done); });
}

std::size_t splice_all(int from, int to, std::size_t size) {
    return move_all(size, [&](std::size_t done) {
        return splice(from, nullptr, to, nullptr, size - done, 0);
    });
}

int bytes_held(int fd) {
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}
