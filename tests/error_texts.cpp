// SPDX-License-Identifier: MIT
// Prints the C library's own text for each error the tests expect in a
// report, one "<number> <text>" a line. Built with the same C library as
// the tool, so that the tests expect what its perror says (musl's "I/O
// error" is glibc's "Input/output error").
#include <errno.h>
#include <stdio.h>
#include <string.h>

int main() {
    static const int errors[] = {ENOENT, EIO,   ENXIO, EBADF, EACCES, ENODEV, EISDIR, EINVAL, EFBIG,
                                 ENOSPC, ESPIPE, EROFS, EPIPE, EINTR,  EMFILE, EPERM,  ENOSYS, EOPNOTSUPP};
    for (int e : errors) printf("%d %s\n", e, strerror(e));
    return 0;
}
