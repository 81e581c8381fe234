// SPDX-License-Identifier: MIT
// Descriptor calls shared by the copy driver and the splash channel.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Writes `size` bytes to `fd`, resuming after partial writes. Returns how many
// were written: all of them, or fewer with errno set by the first failed write
// (a write that accepts nothing counts as EIO).
std::size_t write_all(int fd, const char* data, std::size_t size);

// Moves `size` bytes from the pipe `from` to `to` with splice(2), resuming
// after partial moves; returns and fails as write_all does.
std::size_t splice_all(int from, int to, std::size_t size);

// open(2) whose descriptor is never 0, 1 or 2, so that a file opened while a
// standard stream is closed never receives that stream's bytes.
int open_above_std(const char* path, int flags, mode_t mode = 0);

// True for a datagram or seqpacket socket: each write there is one record,
// so blocks must go one write each, never merged.
bool keeps_records(int fd);

// `fd` itself when it is above 0, 1 and 2; otherwise a copy above them, and
// `fd` is closed. -1 (errno set) when `fd` is -1 or no copy can be made.
int above_std(int fd);

// The bytes a pipe or FIFO holds unread (FIONREAD); 0 where it says nothing.
std::size_t bytes_held(int fd);

// True when the pipe or FIFO `fd` holds nothing at all.
bool holds_nothing(int fd);
