// SPDX-License-Identifier: MIT
#include "descriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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

// Anything but a socket answers ENOTSOCK: no need to look at the type first.
bool keeps_records(int fd) {
    int type = 0;
    socklen_t size = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type != SOCK_STREAM;
}

int open_above_std(const char* path, int flags, mode_t mode) {
    return above_std(open(path, flags, mode));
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

std::size_t bytes_held(int fd) {
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0 ? std::size_t(bytes) : 0;
}

bool holds_nothing(int fd) {
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 && bytes == 0;
}
