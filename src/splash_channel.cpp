// SPDX-License-Identifier: MIT
#include "splash_channel.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor.h"

namespace {

constexpr char fifo_path[] = "/mnt/.korvane/korvane_fifo";
// A FIFO left behind by a splash screen that has exited has no reader and
// never will: give the screen this long to open it, then copy without it.
constexpr int reader_wait_ms = 2000;
constexpr long retry_ns = 5'000'000;
// A splash screen that holds the FIFO open and stops reading (hung, or
// stopped by a signal) must not hold the copy: a full FIFO is waited for
// while its reader takes bytes, and once it has taken none for this long,
// no message waits again in this run. The reader is looked at this often.
constexpr int reader_stall_ms = 2000;
constexpr int look_ms = 50;

int splash_fd = -1;
bool reader_stalled = false;

long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1'000'000;
}

// What sits at the path, following symlinks as the open does; a FIFO or
// nothing. We usually run as root, and an open alone can act on a device (it
// arms a watchdog, toggles a serial port's modem lines, allocates a terminal):
// whatever is not a FIFO is never opened, and never waited for.
bool look_for_fifo(const char* path, struct stat& seen) {
    if (stat(path, &seen) != 0) return false;
    if (S_ISFIFO(seen.st_mode)) return true;
    errno = S_ISDIR(seen.st_mode) ? EISDIR : ENODEV;
    return false;
}

// The descriptor is the FIFO `seen` is: the one that was looked at, not
// something swapped in between the look and the open; or the run's input
// or output.
bool same_fifo(int fd, const struct stat& seen) {
    struct stat st;
    return S_ISFIFO(seen.st_mode) && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_dev == seen.st_dev &&
           st.st_ino == seen.st_ino;
}

// True once the FIFO `fd` has room (or its reader has gone: the write then
// fails for good). False, for the rest of the run, once the reader has
// taken nothing for `stall_ms`: looks that find no room and no fewer bytes
// held than the look before add up to it (a busy machine only makes the
// wait longer, never shorter).
bool wait_for_room(int fd, int stall_ms) {
    int before = INT_MAX;
    for (int idle_ms = 0; !reader_stalled;) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = poll(&p, 1, look_ms);
        if (ready != 0) return ready > 0;
        const int held = bytes_held(fd);
        idle_ms = held < before ? 0 : idle_ms + look_ms;
        before = held;
        reader_stalled = idle_ms >= stall_ms;
    }
    return false;
}

}  // namespace

namespace splash {

// Non-blocking so that a missing reader gives ENXIO instead of a hang; it
// stays so, and a full FIFO is waited for in send_message, for a bounded
// time. The path is looked at before every try: it may change while we
// wait, and what was opened must be what was looked at. A FIFO swapped in between the two
// is looked at in its turn, while there is time; then it is ENODEV.
int open_fifo(const char* path, int wait_ms) {
    const long long deadline = now_ms() + wait_ms;
    for (;;) {
        struct stat seen;
        if (!look_for_fifo(path, seen)) return -1;
        const int fd = open_above_std(path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
        if (fd != -1 && same_fifo(fd, seen)) return fd;
        if (fd != -1) {
            close(fd);
            errno = ENODEV;
        } else if (errno != ENXIO) {
            return -1;
        }
        if (now_ms() >= deadline) return -1;
        const timespec pause{0, retry_ns};
        nanosleep(&pause, nullptr);
    }
}

std::size_t format_message(std::int32_t percentage, char (&buffer)[message_buffer_size]) {
    static constexpr char prefix[] = "PROGRESS ";
    // The magnitude is unsigned so that -2147483648 needs no special case.
    std::uint32_t magnitude = static_cast<std::uint32_t>(percentage);
    if (percentage < 0) magnitude = 0u - magnitude;
    // Count the digits first, then write them into place from the right:
    // there is no scratch buffer that a long number could outgrow.
    std::size_t length = sizeof prefix - 1 + (percentage < 0 ? 1 : 0);
    for (std::uint32_t rest = magnitude;; rest /= 10) {
        ++length;
        if (rest < 10) break;
    }
    std::memcpy(buffer, prefix, sizeof prefix - 1);
    if (percentage < 0) buffer[sizeof prefix - 1] = '-';
    buffer[length] = '\0';  // the NUL ends the message on the wire
    char* digit = buffer + length;
    do {
        *--digit = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    return length + 1;
}

// One copy, not one inlined into send_progress too: the binary stays a page smaller.
// A message is far below PIPE_BUF: the FIFO takes it whole or, when full
// and not blocking, not at all (EAGAIN), never a part of it.
void send_message(int fd, std::int32_t percentage, int stall_ms) {
    char buffer[message_buffer_size];
    const std::size_t length = format_message(percentage, buffer);
    while (write(fd, buffer, length) < 0 && errno == EAGAIN && wait_for_room(fd, stall_ms)) {
    }
}

}  // namespace splash

void open_splash_channel() {
    splash_fd = splash::open_fifo(fifo_path, reader_wait_ms);
    if (splash_fd == -1) std::perror("Opening Korvane communication");
}

bool is_splash_fifo(const struct stat& st) { return splash_fd != -1 && same_fifo(splash_fd, st); }

void close_splash_channel() {
    if (splash_fd != -1) close(splash_fd);
    splash_fd = -1;
}

// A message goes out between a failed call and its report: the report must
// still name the call's error.
void send_progress(std::int32_t percentage) {
    const int error = errno;
    if (splash_fd != -1) splash::send_message(splash_fd, percentage, reader_stall_ms);
    errno = error;
}
