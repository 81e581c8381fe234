// SPDX-License-Identifier: MIT
// The one-way channel to the boot splash screen: a FIFO at a fixed path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

// "PROGRESS -2147483648" and its NUL: the longest message.
constexpr std::size_t message_buffer_size = 21;

// Opens the splash FIFO for the rest of the run; on failure reports it on
// standard error and leaves the channel closed. Never fails the run.
void open_splash_channel();

// True when `st` is the splash FIFO itself, which the channel has open.
bool is_splash_fifo(const struct stat& st);

// Closes the channel for good, its number given up: nothing is sent after.
void close_splash_channel();

// Sends one progress message; does nothing while the channel is closed.
// errno is left as it was.
void send_progress(std::int32_t percentage);

// Below the fixed-path entry points, for tests.
namespace splash {

// Opens `path` for writing once a reader has it open, waiting at most
// `wait_ms`; -1 with errno set when that fails. Whatever is not a FIFO is
// refused without being opened.
int open_fifo(const char* path, int wait_ms);

// Formats "PROGRESS <percentage>" into `buffer`; returns its length, NUL included.
std::size_t format_message(std::int32_t percentage, char (&buffer)[message_buffer_size]);

// Writes one message to `fd`, a FIFO, whole or not at all. Where `fd` does
// not block, a full FIFO is waited for while its reader takes bytes; once
// it has taken nothing for `stall_ms`, neither this message nor any later
// one waits, and those that do not fit are dropped. Silent on failure.
void send_message(int fd, std::int32_t percentage, int stall_ms);

}  // namespace splash
