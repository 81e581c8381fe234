// SPDX-License-Identifier: MIT
#include "writeback.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::int64_t unflushed_floor = std::int64_t(8) << 20;

// Answers that mean "no range calls here" (a file system or a kernel without
// them), not "the range failed". EROFS is not one of them: on a file system
// that turned read-only after an error (errors=remount-ro) it means the
// bytes never reached the device.
bool unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == ESPIPE || error == ENOTSUP ||
           error == EOPNOTSUPP;
}

// A failed range call that only says "not here" turns the windows off; the
// flush at the end still covers everything.
bool range_call(writeback& w, off_t from, off_t to, unsigned int flags) {
    if (sync_file_range(w.fd, from, to - from, flags) == 0) return true;
    if (!unsupported(errno)) return false;
    w.window = INT64_MAX;
    return true;
}

}  // namespace

// With at most `batch` bytes a write, a window closes below window + batch
// bytes, and at any moment the window handed over (not yet waited for), the
// current one and a batch written part-way before a failure are unflushed:
// below 2 × window + 2 × batch, which this keeps within the bound.
std::int64_t writeback_window(std::int64_t bs, std::int64_t batch) {
    const std::int64_t bound = std::max(unflushed_floor, 2 * bs);
    return std::max<std::int64_t>(0, (bound - 2 * batch) / 2);
}

std::size_t largest_write(std::size_t request, std::size_t bs, std::size_t piece) {
    return std::min(request > 0 ? request : bs, piece);
}

std::int64_t window_for(std::size_t bs, std::size_t request) {
    return writeback_window(std::int64_t(bs), std::int64_t(largest_write(request, bs, writeback_piece)));
}

writeback writeback_begin(int fd, const struct stat& st, off_t position, std::int64_t window) {
    writeback w;
    if (!(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return w;
    if (position < 0) {
        // Standard output may already have been moved along, or append.
        const int flags = fcntl(fd, F_GETFL);
        position = flags != -1 && (flags & O_APPEND) != 0 ? st.st_size : lseek(fd, 0, SEEK_CUR);
        if (position < 0) position = 0;
    }
    w.fd = fd;
    w.window = window;
    w.done_begin = w.begin = w.end = position;
    return w;
}

void writeback_resize(writeback& w, std::int64_t window) {
    if (w.window != INT64_MAX) w.window = window;
}

bool writeback_written(writeback& w, std::size_t bytes) {
    if (w.fd < 0) return true;
    w.end += static_cast<off_t>(bytes);
    if (w.end - w.begin < w.window) return true;
    // One call a window: wait until the window handed over last time is on
    // the device (reporting its errors), then hand over this one. The device
    // works on one window while we fill the next.
    if (!range_call(w, w.done_begin, w.end, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE)) {
        return false;
    }
    // What is on the device need not stay cached: measured writing 256 MiB
    // to a loop device, dropping it keeps the run's cache to two windows and
    // its CPU time at 0.07 s, where keeping it cost 0.07-0.55 s (median 0.52,
    // in 5 interleaved runs) for pages a small board must then reclaim.
    // (A length of 0 would mean "to the end": the first window has none before it.)
    if (w.begin > w.done_begin) {
        (void)posix_fadvise(w.fd, w.done_begin, w.begin - w.done_begin, POSIX_FADV_DONTNEED);
    }
    w.done_begin = w.begin;
    w.begin = w.end;
    return true;
}

namespace {

// Kernel attribute files (procfs, sysfs and their kin) take a write as it
// comes and keep nothing to flush. That is known by what the file system
// is: an errno says only that this flush did not happen. (The kernel's
// magic numbers, written out: not every C library's headers carry them.
// The kernel is asked directly: the kernel's statfs begins with the file
// system's type, a word wide, on every CPU family boards run, and the C
// library's fstatfs would bring its statvfs along, half a KiB of a tool
// that fits a board's 32 KiB.)
bool has_no_flush(int fd) {
    static constexpr unsigned long without_flush[] = {
        0x9fa0,      // procfs
        0x62656572,  // sysfs
        0x64626720,  // debugfs
        0x74726163,  // tracefs
        0x27e0eb,    // cgroup
        0x63677270,  // cgroup2
    };
    unsigned long fs[32] = {};  // more than any CPU's statfs takes
    if (syscall(SYS_fstatfs, fd, fs) != 0) return false;
    for (const unsigned long magic : without_flush)
        if (magic == fs[0]) return true;
    return false;
}

// The flush's own failures: the bytes did not reach the device, and a
// second call could answer 0 for them (the error is told once a file).
bool failed_flush(int error) {
    return error == EIO || error == ENOSPC || error == EDQUOT || error == EROFS;
}

}  // namespace

// Status 0 follows a flush that worked. A kernel or a sandbox without
// fdatasync, or one that refuses it here, may still have fsync, which
// flushes more: its answer is the run's, unless the file is one that has
// no flush at all.
bool writeback_finish(const writeback& w) {
    if (w.fd < 0 || fdatasync(w.fd) == 0) return true;
    if (failed_flush(errno)) return false;
    if (fsync(w.fd) == 0) return true;
    const int error = errno;
    if (has_no_flush(w.fd)) return true;
    errno = error;
    return false;
}
