// The copy driver: buffer, splash channel, input, output, then block by block to the end.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "options.h"

// Runs one copy; returns 0 at the end of the input and exits with 255 on any failure.
int run(const copy_options& options);

// Writes all `size` bytes to `fd`, resuming after partial writes; false on the
// first failed write (errno set; a write that accepts nothing counts as EIO).
bool write_all(int fd, const char* data, std::size_t size);

// open(2) whose descriptor is never 0, 1 or 2, so that a file opened while a
// standard stream is closed never receives that stream's bytes.
int open_above_std(const char* path, int flags, mode_t mode = 0);
