// SPDX-License-Identifier: MIT
// The errors the tests expect in a report, by name. The helper built with the
// tool's C library prints each one's text under its name, and the tests look
// it up by their own number for that name: a target whose numbers differ
// from the test binary's (MIPS: ENOSYS is 89, EOPNOTSUPP 122) still gives
// each error its own text.
#pragma once

#define KORVANE_ERRORS(X)                                                                                        \
    X(ENOENT) X(EIO) X(ENXIO) X(EBADF) X(EACCES) X(ENODEV) X(EISDIR) X(EINVAL) X(EFBIG) X(ENOSPC) X(ESPIPE)      \
    X(EROFS) X(EPIPE) X(EINTR) X(EMFILE) X(EPERM) X(ENOSYS) X(EOPNOTSUPP)
