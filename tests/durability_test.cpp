// SPDX-License-Identifier: MIT
// Status 0 means the bytes are on the output, and the splash screen never
// runs far ahead of the device. Loop devices over files on a small tmpfs
// stand in for an eMMC partition: a healthy one, and one whose writeback
// fails once the tmpfs is full although every write was accepted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tool.h"
#include "trace.h"

namespace {

constexpr std::size_t mib = 1 << 20;

// A random-looking image that no zero-filled device holds by chance.
std::string image(std::size_t size) {
    std::string bytes = pattern(size);
    for (std::size_t i = 0; i < size; i += 4096) bytes[i] = char(1 + (i / 4096) % 255);
    return bytes;
}

class Durability : public EndToEnd {};

TEST_F(Durability, HealthyDeviceHoldsTheImage) {
    loop_device dev(dir.path("dev"), 48, 32);
    SKIP_WITHOUT(dev);
    const std::string img = image(20 * mib + 777), in = dir.path("img");
    write_file(in, img);
    struct row {
        const char* what;
        std::vector<std::string> args;
        bool as_stdout;
        std::size_t at;
    } rows[] = {
        {"of=", {"bs=65536"}, false, 0},
        {"of= and seek", {"bs=4096", "seek=3"}, false, 3 * 4096},
        {"standard output", {"bs=1048576"}, true, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        { const std::string zeros(32 * mib, '\0'); write_file(dev.path(), zeros); }
        tool_run run;
        run.args = r.args;
        run.args.push_back("if=" + in);
        if (r.as_stdout) run.stdout_fd = open(dev.path().c_str(), O_WRONLY);
        else run.args.push_back("of=" + dev.path());
        const tool_result t = run_tool(run);
        if (r.as_stdout) close(run.stdout_fd);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, no_splash());
        EXPECT_TRUE(dev.held(r.at, img.size()) == img);  // on the device, not in its cache
        EXPECT_EQ(dev.held(0, r.at), std::string(r.at, '\0'));
    }
}

TEST_F(Durability, FailedWritebackIsAFailedWrite) {
    struct row {
        const char* what;
        bool as_stdout, on_filesystem;
        std::size_t image_mib, tmpfs_mib;
    } rows[] = {
        {"device by of=", false, false, 64, 16},
        {"device as standard output", true, false, 64, 16},
        {"an image too small for a window: the flush at the end", false, false, 3, 1},
        {"the same as standard output", true, false, 3, 1},
        {"file on a filesystem on the device", false, true, 64, 16},  // last: skipped without mke2fs
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_mnt();
        const std::string img = image(r.image_mib * mib), in = dir.path("img");
        write_file(in, img);
        loop_device dev(dir.path("dev"), r.tmpfs_mib, 256);  // a small tmpfs behind a 256 MiB device
        SKIP_WITHOUT(dev);
        std::string out = dev.path(), mounted = dir.path("fs");
        if (r.on_filesystem) {
            // e2fsprogs' by the name busybox has no applet for: a board's busybox
            // mke2fs (which its shell runs before any on the PATH) takes other options.
            if (!have("mkfs.ext4")) GTEST_SKIP() << "needs e2fsprogs' mke2fs";
            ASSERT_EQ(std::system(("mkfs.ext4 -q -t ext2 -N 128 -m 0 -F " + dev.path() + " >/dev/null 2>&1").c_str()), 0);
            ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0);
            ASSERT_EQ(mount(dev.path().c_str(), mounted.c_str(), "ext2", 0, nullptr), 0) << std::strerror(errno);
            out = mounted + "/rootfs.img";
        }
        splash_screen splash;
        tool_run run;
        run.args = {"if=" + in, "bs=65536"};
        if (r.as_stdout) run.stdout_fd = open(out.c_str(), O_WRONLY);
        else run.args.push_back("of=" + out);
        const tool_result t = run_tool(run);
        if (r.as_stdout) close(run.stdout_fd);
        if (r.on_filesystem) {
            umount2(mounted.c_str(), MNT_DETACH);
            rmdir(mounted.c_str());
        }
        EXPECT_EQ(t.status, 255);
        const std::string name = r.as_stdout ? "<stdout>" : out;
        EXPECT_TRUE(t.err == name + ": " + error_text(EIO) + "\n" ||
                    t.err == name + ": " + error_text(ENOSPC) + "\n") << t.err;
        if (r.image_mib < 8) continue;
        // Found where it happened: the splash screen never got near the end.
        const std::vector<int> sent = percentages_in(splash.received());
        ASSERT_FALSE(sent.empty());
        EXPECT_LT(sent.back(), 50);
    }
}

// Writing past the end of a device: a batch goes in part-way, the rest is
// refused. The device holds exactly its size, and from a file the blocks
// wholly written are announced as block-by-block copying would.
TEST_F(Durability, NoSpaceAtTheEndOfTheDevice) {
    loop_device dev(dir.path("dev"), 8, 1);
    SKIP_WITHOUT(dev);
    const std::string img = image(2 * mib + 100), in = dir.path("img");
    write_file(in, img);
    for (bool from_file : {true, false}) {
        SCOPED_TRACE(from_file ? "file" : "pipe");
        fresh_mnt();
        dev.zero(0, mib);
        splash_screen splash;
        tool_run run;
        run.args = {"of=" + dev.path(), "bs=3000"};
        if (from_file) run.args.push_back("if=" + in);
        else run.input = img;
        const tool_result t = run_tool(run);
        EXPECT_EQ(t.status, 255);
        EXPECT_EQ(t.err, dev.path() + ": " + error_text(ENOSPC) + "\n");
        dev.flush();
        EXPECT_TRUE(dev.held(0, 2 * mib) == img.substr(0, mib));
        if (!from_file) continue;  // a pipe's chunks follow its arrivals
        EXPECT_EQ(splash.received(),
                  stream_for_prefix(dir, img, mib - mib % 3000, {"bs=3000", "offset=0," + std::to_string(img.size())}));
    }
}

// Outputs that cannot be flushed end as they always have: 0 and no text.
TEST_F(Durability, UnflushableOutputsEndQuietly) {
    const std::string in = dir.path("in");
    write_file(in, pattern(1000));  // fits in a pipe and in a terminal's buffer
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const int null = open("/dev/null", O_WRONLY);
    int terminal = -1, tty = -1;
    ASSERT_TRUE(open_terminal(terminal, tty, O_WRONLY));
    struct row {
        const char* what;
        int fd;
    } rows[] = {{"/dev/null", null}, {"a pipe", pipe_fds[1]}, {"a terminal", tty}};
    for (const row& r : rows) {
        for (bool from_file : {true, false}) {  // batches from a pipe go to a terminal too
            SCOPED_TRACE(testing::Message() << r.what << (from_file ? ", from a file" : ", from a pipe"));
            tool_run run;
            if (from_file) run.args = {"if=" + in};
            else run.input = pattern(1000);
            run.stdout_fd = r.fd;
            const tool_result t = run_tool(run);
            EXPECT_EQ(t.status, 0);
            EXPECT_EQ(t.err, no_splash());
        }
    }
    for (int fd : {pipe_fds[0], pipe_fds[1], null, tty, terminal}) close(fd);
}

// A procfs file takes bytes and has no flush (fdatasync answers EINVAL):
// the copy ends as to any output that cannot be flushed.
TEST_F(Durability, ProcfsOutputWithoutAFlush) {
    const tool_result t = run_tool({"of=/proc/self/comm"}, "kdd-test");
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, no_splash());
}

// A block device as the input moves in batches, as a file does: a few
// splices, no reads of a block (an odd size: an emulator's loader reads
// its libraries 512 bytes at a time).
TEST_F(Durability, BlockDeviceInputMovesInBatches) {
    if (!have("strace")) GTEST_SKIP() << "needs strace";
    loop_device dev(dir.path("dev"), 16, 8);
    SKIP_WITHOUT(dev);
    const std::string img = image(8 * mib), log = dir.path("trace");
    write_file(dev.path(), img);
    dev.flush();
    tool_run run;
    run.args = {"if=" + dev.path(), "of=" + dir.path("out"), "bs=1000"};
    run.wrap = traced({"strace", "-o", log, "-e", "trace=read,splice"});
    const tool_result t = run_tool(run);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_TRUE(read_file(dir.path("out")) == img);
    int splices = 0, reads = 0;
    for (const traced_call& call : read_trace(log)) {
        splices += call.is("splice");
        reads += call.is("read") && call.number(2) == 1000;
    }
    EXPECT_EQ(reads, 0) << read_file(log);
    EXPECT_GE(splices, 16);  // 8 MiB in and out, about a MiB at a time
    EXPECT_LE(splices, 40);  // block by block would be 8389 reads
}

// Where the run writes on the device: `at` bytes in, through of= with a seek
// of `at` / bs blocks, or through standard output moved along by `at` (as
// `{ head -c N; korvane-dd; } > dev` leaves it).
struct placement {
    std::size_t bs;
    std::size_t at;
    bool as_stdout;
};

const placement placements[] = {
    {4096, 0, false},
    {65536, 0, false},
    {4 * mib, 0, false},
    {3000, 0, false},              // blocks that do not divide a batch
    {4096, 24 * mib, true},        // well past the bound: a window at 0 would miss it all
    {4096, 24 * mib, false},       // seek=6144
};

std::string describe(const placement& p) {
    return "bs=" + std::to_string(p.bs) + (p.as_stdout ? " stdout at " : " of= at ") + std::to_string(p.at);
}

// The run's operands and descriptors for `p`, writing `input` to `device`.
tool_run placed_run(const placement& p, const std::string& input, const std::string& device) {
    tool_run run;
    run.args = {"if=" + input, "bs=" + std::to_string(p.bs)};
    if (p.as_stdout) {
        run.stdout_fd = open(device.c_str(), O_WRONLY);
        lseek(run.stdout_fd, off_t(p.at), SEEK_SET);
    } else {
        run.args.push_back("of=" + device);
        if (p.at > 0) run.args.push_back("seek=" + std::to_string(p.at / p.bs));
    }
    return run;
}

// Runs the tool with a splash screen that, at each message, stops the tool
// while it looks at the device, so that the tool cannot get further ahead
// than it was when it sent it; `seen` gets each percentage and how many
// bytes of `expected` the device then held from `at` on.
tool_result watched_run(tool_run run, splash_fifo& splash, const loop_device& dev, std::size_t at,
                    const std::string& expected, std::vector<std::pair<int, std::size_t>>& seen) {
    const std::size_t size = expected.size();
    auto look = [&](pid_t tool) {
        // Signals go through a pidfd: once reaped, its number may be another process's.
        const int pidfd = int(syscall(SYS_pidfd_open, tool, 0));
        auto signal_tool = [pidfd](int sig) { syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); };
        pollfd p{splash.reader(), POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return;  // the tool has opened the FIFO
        fcntl(splash.reader(), F_SETFL, 0);   // from now on, wait for each message
        std::string pending;
        std::size_t held = 0;
        char c;
        for (ssize_t n; (n = read(splash.reader(), &c, 1)) > 0;) {
            if (c != '\0') { pending += c; continue; }
            const int percent = std::atoi(pending.c_str() + 9);
            pending.clear();
            signal_tool(SIGSTOP);
            while (process_state(tool) == 'R' || process_state(tool) == 'S') sched_yield();
            // The image's prefix the device holds; it only ever grows.
            while (held < size) {
                const std::size_t step = std::min<std::size_t>(size - held, 1 << 16);
                const std::string got = dev.held(at + held, step);
                std::size_t same = 0;
                while (same < got.size() && got[same] == expected[held + same]) ++same;
                held += same;
                if (same < step) break;
            }
            signal_tool(SIGCONT);
            seen.emplace_back(percent, held);
        }
        close(pidfd);
    };
    std::thread screen;
    run.while_running = [&](pid_t pid, int) { screen = std::thread(look, pid); };
    const tool_result t = run_tool(run);
    screen.join();
    return t;
}

// At each message the splash screen looks at the device: it must already
// hold all but max(8 MiB, 2 × bs) of the bytes the percentage announces.
TEST_F(Durability, ProgressFollowsTheDevice) {
    loop_device dev(dir.path("dev"), 128, 72);
    SKIP_WITHOUT(dev);
    const std::size_t size = 40 * mib;
    const std::string img = image(size), in = dir.path("img");
    write_file(in, img);
    for (const placement& r : placements) {
        SCOPED_TRACE(describe(r));
        fresh_mnt();
        dev.zero(r.at, size);
        splash_screen splash;
        std::vector<std::pair<int, std::size_t>> seen;  // percentage, bytes on the device
        tool_run run = placed_run(r, in, dev.path());
        const tool_result t = watched_run(run, splash, dev, r.at, img, seen);
        if (r.as_stdout) close(run.stdout_fd);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "");
        EXPECT_TRUE(dev.held(r.at, size) == img);
        const std::size_t bound = std::max<std::size_t>(8 * mib, 2 * r.bs);
        ASSERT_GT(seen.size(), 10u);
        for (const auto& [percent, held] : seen) {
            const std::size_t announced = std::size_t(percent) * size / 100;
            EXPECT_GE(held + bound, announced) << percent << "% sent with " << held << " bytes on the device";
        }
    }
}

// The same bound, block by block from the first block, where no batch ever
// comes (a character device, at blocks of 3 MiB): windows sized for batches
// would let more run ahead. Told by strace, whatever the device's speed: at
// each message, the bytes written beyond what the range calls so far have
// waited for (each call waits for the window the one before handed over).
// /dev/zero runs until the file-size limit (48 MiB, in 512-byte units).
TEST_F(Durability, UnflushedBytesStayWithinTheBoundFromTheFirstBlock) {
    if (!have("strace")) GTEST_SKIP() << "needs strace";
    const std::size_t size = 48 * mib, bs = 3 * mib, bound = std::max<std::size_t>(8 * mib, 2 * bs);
    const std::string out = dir.path("out"), log = dir.path("trace");
    splash_screen splash;
    tool_run run;
    run.args = {"if=/dev/zero", "of=" + out, "bs=" + std::to_string(bs), "offset=0," + std::to_string(size)};
    run.shell_prefix = "ulimit -f " + std::to_string(size / 512) + ";";
    run.wrap = traced({"strace", "-o", log, "-e", "trace=write," + window_call().name});
    const tool_result t = run_tool(run);
    EXPECT_EQ(t.status, 255);
    EXPECT_EQ(t.err, out + ": " + error_text(EFBIG) + "\n");
    std::int64_t written = 0, waited = 0, handed = 0;
    int messages = 0;
    for (const traced_call& call : read_trace(log)) {
        long long from = 0, length = 0, count = 0;
        if (window_call().parse(call, from, length)) {
            waited = handed;  // the window handed over before is on the device now
            handed = from + length;
        } else if (call.is("write") && call.has(message_word())) {
            ++messages;
            EXPECT_LE(written - waited, std::int64_t(bound)) << "at message " << messages << ": " << call.line;
        } else if (call.is("write") && call.fd != 2 && call.moved(count)) {  // not the report
            written += count;
        }
    }
    EXPECT_EQ(written, std::int64_t(size));
    EXPECT_GT(messages, 10);
}

// The calls that hand the device its windows and drop what it holds from
// the cache, as strace shows them.
// Asked when a test runs, not when the binary starts: which calls strace
// sees depends on the emulator the command line names.
std::string window_calls() { return "trace=/^(" + window_call().name + "|fadvise64(_64)?)$"; }

// Checks the ranges that strace's `trace` shows handed to the device for a
// copy into [begin, end): each lies where the bytes go and within `bound`;
// each begins with the window handed over by the call before, so that call's
// window is waited for first (the first begins at `begin`); and once it is
// on the device, that window alone is dropped from the cache, with a
// length (0 would drop to the end of the file). All but the last bound's
// worth is handed over before the final flush. Returns how many there are.
int check_ranges(const std::vector<traced_call>& trace, std::int64_t begin, std::int64_t end, std::int64_t bound) {
    std::int64_t covered = begin, handed = begin;  // the end of all ranges; where the last one's window began
    std::int64_t drop_from = -1, drop_length = 0;  // what the next drop must be, after a range
    int ranges = 0;
    for (const traced_call& call : trace) {
        const std::string& line = call.line;
        long long from = 0, length = 0;
        if (call.is(window_call().name)) {
            EXPECT_EQ(drop_from, -1) << "no drop after the range before " << line;
            EXPECT_TRUE(window_call().parse(call, from, length)) << line;
            ++ranges;
            EXPECT_EQ(from, handed) << "the window handed over before is not waited for: " << line;
            EXPECT_LE(length, bound) << line;
            EXPECT_GT(from + length, covered) << "nothing new: " << line;
            EXPECT_LE(from + length, end) << line;
            if (covered > from) {
                drop_from = from;
                drop_length = covered - from;
            }
            handed = covered;
            covered = std::max<std::int64_t>(covered, from + length);
        } else if (call.name.rfind("fadvise64", 0) == 0) {
            EXPECT_GE(call.args.size(), 4u) << line;
            from = call.number(1);
            length = call.number(2);
            EXPECT_TRUE(call.has_flag("POSIX_FADV_DONTNEED")) << line;
            EXPECT_EQ(from, drop_from) << "the drop is not the window now on the device: " << line;
            EXPECT_EQ(length, drop_length) << line;
            drop_from = -1;
        }
    }
    EXPECT_EQ(drop_from, -1) << "no drop after the last range";
    EXPECT_GE(covered + bound, end);
    return ranges;
}

// The calls that keep the device close behind, whatever the device's speed.
// A regular file takes the same calls as a device.
TEST_F(Durability, WindowsFollowTheBytes) {
    if (!have("strace")) GTEST_SKIP() << "needs strace";
    const std::size_t size = 40 * mib + 1234;
    const std::string in = dir.path("img"), out = dir.path("out"), log = dir.path("trace");
    write_file(in, image(size));
    for (const placement& r : placements) {
        SCOPED_TRACE(describe(r));
        write_file(out, "");
        tool_run run = placed_run(r, in, out);
        run.wrap = traced({"strace", "-o", log, "-e", window_calls()});
        const tool_result t = run_tool(run);
        if (r.as_stdout) close(run.stdout_fd);
        ASSERT_EQ(t.status, 0) << t.err;
        const std::int64_t bound = std::int64_t(std::max<std::size_t>(8 * mib, 2 * r.bs));
        EXPECT_GT(check_ranges(read_trace(log), std::int64_t(r.at), std::int64_t(r.at + size), bound), 3);
    }
}

// Block by block, in blocks of 3 MiB or more, the windows stay MiBs long,
// whatever the reads return: from a packet pipe (a packet a read, after the
// first batch); into an appending standard output, which refuses the first
// batch and takes none after it; from a character device, which never takes
// any (copied until a small file system is full). A few calls a MiB, never
// one a write.
TEST_F(Durability, WindowsBlockByBlock) {
    if (!have("strace")) GTEST_SKIP() << "needs strace";
    const std::size_t size = 24 * mib;
    const std::string in = dir.path("img"), small = dir.path("small"), log = dir.path("trace");
    const std::string img = image(size);
    write_file(in, img);
    const tmpfs_mount fs(small, "size=" + std::to_string(size));
    ASSERT_MOUNTED(fs);
    const std::string out = small + "/out";
    enum source { packets, appending, zeros };
    struct row {
        const char* what;
        std::size_t bs;
        source from;
    } rows[] = {
        {"4 KiB packets at bs=4 MiB", 4 * mib, packets},
        {"appending, bs=2.5 MiB", 5 * mib / 2, appending},
        {"appending, bs=3000000", 3000000, appending},
        {"appending, bs=3 MiB", 3 * mib, appending},
        {"appending, bs=5 MiB", 5 * mib, appending},
        {"a character device, bs=3 MiB", 3 * mib, zeros},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write_file(out, "");
        tool_run run;
        run.args = {"bs=" + std::to_string(r.bs)};
        if (r.from == packets) {
            run.args.push_back("of=" + out);
            run.packet_pipes = true;
            run.input = img;
        } else if (r.from == appending) {
            run.args.push_back("if=" + in);
            run.stdout_fd = open(out.c_str(), O_WRONLY | O_APPEND);
        } else {
            run.args.insert(run.args.end(), {"if=/dev/zero", "of=" + out});
        }
        run.wrap = traced({"strace", "-o", log, "-e", "trace=/^(" + window_call().name + "|fadvise64(_64)?|splice)$"});
        const tool_result t = run_tool(run);
        if (r.from == appending) close(run.stdout_fd);
        if (r.from == zeros) {
            ASSERT_EQ(t.status, 255);
            EXPECT_EQ(t.err, no_splash() + out + ": " + error_text(ENOSPC) + "\n");
            EXPECT_TRUE(read_file(out) == std::string(size, '\0'));
        } else {
            ASSERT_EQ(t.status, 0) << t.err;
            EXPECT_TRUE(read_file(out) == img);
        }
        const std::int64_t bound = std::int64_t(std::max<std::size_t>(8 * mib, 2 * r.bs));
        const std::vector<traced_call> trace = read_trace(log);
        const int ranges = check_ranges(trace, 0, std::int64_t(size), bound);
        EXPECT_GT(ranges, 3);
        EXPECT_LE(ranges, int(size / mib));
        // One batch at most, in and refused out (or read back): none after it.
        int moves = 0;
        for (const traced_call& call : trace) moves += call.is("splice");
        EXPECT_LE(moves, 2);
    }
}

// ext4 mounted errors=remount-ro meets an error after the writes and before
// the flush: the flush's "Read-only file system" (or, on newer kernels,
// "Input/output error") means the bytes never reached the device, a
// failure like any other.
TEST_F(Durability, FileSystemTurnedReadOnlyBeforeTheFlush) {
    loop_device dev(dir.path("dev"), 64, 32);
    SKIP_WITHOUT(dev);
    if (!have("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4";
    const std::string mounted = dir.path("fs"), out = mounted + "/rootfs.img";
    const std::string trigger = "/sys/fs/ext4/" + dev.path().substr(dev.path().rfind('/') + 1) + "/trigger_fs_error";
    ASSERT_EQ(std::system(("mkfs.ext4 -q -F " + dev.path() + " >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0);
    ASSERT_EQ(mount(dev.path().c_str(), mounted.c_str(), "ext4", 0, "errors=remount-ro"), 0) << std::strerror(errno);
    if (access(trigger.c_str(), W_OK) != 0) {
        umount2(mounted.c_str(), MNT_DETACH);
        GTEST_SKIP() << "no " << trigger;
    }
    const std::string data = image(mib);
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    tool_run run;
    run.args = {"of=" + out, "bs=65536"};
    run.stdin_fd = feed[0];
    run.while_running = [&](pid_t, int) {
        (void)!write(feed[1], data.data(), data.size());
        // Every byte written, then the error, then the end of the input.
        struct stat st{};
        for (int i = 0; i < 5000 && (stat(out.c_str(), &st) != 0 || std::size_t(st.st_size) < data.size()); ++i)
            usleep(1000);
        const int fd = open(trigger.c_str(), O_WRONLY);
        (void)!write(fd, "1", 1);
        close(fd);
        close(feed[1]);
    };
    const tool_result t = run_tool(run);
    close(feed[0]);
    umount2(mounted.c_str(), MNT_DETACH);
    EXPECT_EQ(t.status, 255);
    // The kernel's answer to the flush differs by version (6.1: EROFS; 6.12:
    // EIO); the tool reports what it says, and never status 0.
    EXPECT_TRUE(t.err == no_splash() + out + ": " + error_text(EROFS) + "\n" ||
                t.err == no_splash() + out + ": " + error_text(EIO) + "\n")
        << t.err;
}

}  // namespace
