// SPDX-License-Identifier: MIT
// Keeps what the copy has written close behind on the device: bounded
// writeback while copying, and a flush before the run may report success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

// The output's writeback window. `fd` is -1 when there is nothing to flush
// (pipes, sockets, terminals, character devices).
struct writeback {
    int fd = -1;
    std::int64_t window = 0;  // bytes written before a window is handed to the device
    off_t done_begin = 0;     // the window handed to the device, not yet waited for: [done_begin, begin)
    off_t begin = 0;          // the window being written: [begin, end)
    off_t end = 0;
};

// The most one write puts on an output that is flushed: a larger block goes
// in pieces of this, each counted as it lands, so that the windows stay a
// few MiB whatever the block size is.
constexpr std::size_t writeback_piece = std::size_t(1) << 20;

// The window size that keeps the unflushed bytes below max(8 MiB, 2 × bs)
// when `batch` bytes at most are written at once.
std::int64_t writeback_window(std::int64_t bs, std::int64_t batch);

// The most one write puts on the output: a batch or a span (`request`
// bytes; 0 where there is none) or a block, in pieces of `piece` where the
// output is flushed.
std::size_t largest_write(std::size_t request, std::size_t bs, std::size_t piece);

// The window for a copy of `bs`-byte blocks whose writes put at most
// largest_write(request, bs, writeback_piece) bytes on the output.
std::int64_t window_for(std::size_t bs, std::size_t request);

// Sets up `fd`, whose status is `st` (at byte `position`, or where it stands
// when `position` is -1), for bounded writeback; leaves `fd` at -1 in the
// result for outputs that cannot be flushed.
writeback writeback_begin(int fd, const struct stat& st, off_t position, std::int64_t window);

// Windows of `window` bytes from now on (the most written at once has
// changed), unless the output turned out to have none.
void writeback_resize(writeback& w, std::int64_t window);

// After `bytes` more were written: hands each full window to the device once
// the one before it is there. False, with errno set, when the device failed.
bool writeback_written(writeback& w, std::size_t bytes);

// Everything written is on the device. False, with errno set, when it is not.
bool writeback_finish(const writeback& w);
