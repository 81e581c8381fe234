// SPDX-License-Identifier: MIT
#include "descriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// A descriptor lands on 0, 1 or 2 only when that stream was closed at start;
// costs nothing when the standard streams are open.
int above_std(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    const int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

int open_above_std(const char* path, int flags, mode_t mode) {
    return above_std(open(path, flags, mode));
}

std::size_t write_all(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = write(fd, data + done, size - done);
        if (written <= 0) {
            // A write that takes nothing would take nothing again: fail, never spin.
            if (written == 0) errno = EIO;
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    return done;
}
