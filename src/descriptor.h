// SPDX-License-Identifier: MIT
// Calls on descriptors that the copy, its pipes and the splash channel share.
#pragma once

#include <cstddef>
#include <sys/types.h>

// The capacity a pipe of ours asks for where no other is needed.
constexpr int pipe_bytes = 1 << 20;

// Writes `size` bytes to `fd`, resuming after partial writes. Returns how many
// were written: all of them, or fewer with errno set by the first failed write
// (a write that accepts nothing counts as EIO).
std::size_t write_all(int fd, const char* data, std::size_t size);

// Moves `size` bytes from the pipe `from` to `to` with splice(2), resuming
// after partial moves; returns and fails as write_all does.
std::size_t splice_all(int from, int to, std::size_t size);

// True where a splice or a tee failed with `error` because it was refused,
// not because the copy failed: reads and writes must take over. `worked`:
// that call has worked before in this run.
bool refused(int error, bool worked);

// open(2) whose descriptor is never 0, 1 or 2, so that a file opened while a
// standard stream is closed never receives that stream's bytes.
int open_above_std(const char* path, int flags, mode_t mode = 0);

// `fd` itself when it is above 0, 1 and 2; otherwise a copy above them, and
// `fd` is closed. -1 (errno set) when `fd` is -1 or no copy can be made.
int above_std(int fd);

// A pipe of at least `room` bytes (pipe_bytes, or its own capacity where
// more is refused, when `room` is 0), both ends above the standard streams;
// `room` becomes its capacity. False, nothing left open, where none can be had.
bool open_pipe(int (&ends)[2], int& room);

// The bytes a pipe or FIFO holds unread (FIONREAD); -1 where it does not say.
int bytes_held(int fd);
