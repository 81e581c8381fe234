// SPDX-License-Identifier: MIT
// The splash path: what sits there is looked at before it is opened, a
// reader that comes late, leaves or stops reading, and a path that changes
// under the tool. Whatever the splash screen does, the copy and its report
// stay the same.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "descriptor.h"
#include "progress.h"
#include "tool.h"
#include "trace.h"

namespace {

// True where `call` names the splash path, an argument of its own: qemu-user
// may look it up under its own prefix first ("/etc/qemu-binfmt/<cpu>/mnt/..."),
// which is not ours.
bool names_splash_path(const traced_call& call) {
    for (const std::string& arg : call.args)
        if (arg == std::string("\"") + splash_path + "\"") return true;
    return false;
}

// The calls of strace's log at `log` that name the splash path.
std::vector<traced_call> splash_path_calls(const std::string& log) {
    std::vector<traced_call> calls;
    for (const traced_call& call : read_trace(log))
        if (names_splash_path(call)) calls.push_back(call);
    return calls;
}

// Four bytes on standard input, a job of four in blocks of two: every block
// is a message, and the run is over in moments once the splash channel is.
tool_run four_bytes() {
    tool_run run;
    run.input = "data";
    run.args = {"offset=0,4", "bs=2"};
    return run;
}

class SplashPath : public EndToEnd {};

TEST_F(SplashPath, ReaderThatComesLateStillGetsTheStream) {
    splash_fifo splash;
    tool_run run = four_bytes();
    run.while_running = [&](pid_t pid, int) {
        wait_for_retry_pause(pid);  // it has tried and found no reader
        splash.open_reader();
    };
    const tool_result t = run_tool(run);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(splash.received(), stream_of({0, 50, 100}));
}

// The splash screen going away mid-run loses messages, never the copy.
TEST_F(SplashPath, ReaderThatLeavesMidRun) {
    splash_screen splash;
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    const std::string data = pattern(100);
    std::thread feeder([&] {
        (void)!write(feed[1], data.data(), 10);
        pollfd p{splash.reader(), POLLIN, 0};
        poll(&p, 1, 10000);            // the start-up message has arrived
        splash.close_reader();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)!write(feed[1], data.data() + 10, 90);
        close(feed[1]);
    });
    tool_run run;
    run.args = {"offset=0,100", "bs=10"};
    run.stdin_fd = feed[0];
    const tool_result t = run_tool(run);
    feeder.join();
    close(feed[0]);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    EXPECT_TRUE(t.out == data);
}

// A splash screen that holds the FIFO open, full (earlier runs' messages),
// and reads nothing (hung, or stopped): the run waits a moment, then drops
// the messages that do not fit, whole, and copies as ever. One that reads
// slowly but steadily gets every message, and so does one that stops for
// 0.3 s now and then (a busy board's splash screen), well within the wait.
TEST_F(SplashPath, SplashScreenThatStopsReading) {
    const std::string in = dir.path("in"), out = dir.path("out");
    const std::string data = pattern(1 << 20);
    write_file(in, data);
    const std::string earlier(std::string("PROGRESS 50\0", 12));
    enum reader_kind { reads_nothing, reads_slowly, pauses };
    for (reader_kind kind : {reads_nothing, reads_slowly, pauses}) {
        SCOPED_TRACE(kind == reads_slowly ? "a slow reader" : kind == pauses ? "a reader that pauses"
                                                                            : "a reader that reads nothing");
        fresh_mnt();
        splash_screen splash;
        const std::string before = fill_splash_fifo(earlier);
        ASSERT_FALSE(before.empty());
        std::string got;
        std::atomic<bool> done{false};
        std::thread reader;
        if (kind != reads_nothing) {
            reader = std::thread([&] {
                // A message's worth every 10 ms: a FIFO slot (a page) frees
                // only every 3.4 s, longer than a reader that took nothing
                // may keep the tool waiting. Or messages as fast as they
                // come, with three pauses of 0.3 s before the first slot
                // frees, while the tool waits for it.
                char chunk[12];
                for (int reads = 0; !done; ++reads) {
                    const ssize_t n = read(splash.reader(), chunk, sizeof chunk);
                    if (n > 0) got.append(chunk, std::size_t(n));
                    const bool pause = kind == pauses && (reads == 50 || reads == 150 || reads == 250);
                    if (n <= 0 && kind == pauses) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    if (kind == reads_slowly || pause)
                        std::this_thread::sleep_for(std::chrono::milliseconds(kind == pauses ? 300 : 10));
                }
            });
        }
        tool_run run;
        run.args = {"if=" + in, "of=" + out};
        run.timeout_s = 15;
        const tool_result t = run_tool(run);
        done = true;
        if (reader.joinable()) reader.join();
        got += splash.received();
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "");
        EXPECT_TRUE(read_file(out) == data);
        ASSERT_EQ(got.substr(0, before.size()), before);
        const std::string sent = got.substr(before.size());
        if (kind != reads_nothing) {
            EXPECT_EQ(sent, stream_of(percentages_except(0, 99, mebibyte_never_sent)));
        } else {
            // Whatever got in is whole messages.
            bool whole = false;
            percentages_in(sent, &whole);
            EXPECT_TRUE(whole) << sent.size() << " bytes";
        }
    }
}

// The splash FIFO itself as the input or the output: the channel is closed
// before the copy, so no message mixes with the data and our own write end
// never keeps the input open. The copy ends when the outside writer closes,
// and the FIFO stays as the splash screen made it.
TEST_F(SplashPath, SplashFifoAsTheData) {
    const std::string data = pattern(3000);
    struct row {
        const char* what;
        std::vector<std::string> args;
        bool fifo_is_input, as_stream;
    } rows[] = {
        {"if=", {std::string("if=") + splash_path}, true, false},
        {"standard input", {}, true, true},
        {"of=", {std::string("of=") + splash_path}, false, false},
        {"standard output", {}, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_mnt();
        splash_screen splash;  // the splash screen reads it all along
        const int size_before = fcntl(splash.reader(), F_GETPIPE_SZ);
        tool_run run;
        run.args = r.args;
        run.args.push_back("offset=0,100");
        // From the FIFO into a file, an output that takes batches.
        const std::string out = dir.path("out");
        unlink(out.c_str());
        if (r.fifo_is_input) run.args.push_back("of=" + out);
        run.timeout_s = 5;
        std::thread writer;
        if (r.fifo_is_input) {
            // Another process writes into the FIFO, a piece now and one later.
            const int fd = open(splash_path, O_WRONLY | O_NONBLOCK);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, data.data(), 1000), 1000);
            writer = std::thread([&, fd] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                (void)!write(fd, data.data() + 1000, 2000);
                close(fd);
            });
            if (r.as_stream) run.stdin_fd = open(splash_path, O_RDONLY | O_NONBLOCK);
        } else {
            run.input = data;
            if (r.as_stream) run.stdout_fd = open(splash_path, O_WRONLY | O_NONBLOCK);
        }
        if (run.stdin_fd >= 0) fcntl(run.stdin_fd, F_SETFL, 0);
        if (run.stdout_fd >= 0) fcntl(run.stdout_fd, F_SETFL, 0);
        const std::string log = dir.path("trace");
        if (have("strace")) run.wrap = traced({"strace", "-f", "-o", log, "-e", "trace=open,openat,close,write"});
        const tool_result t = run_tool(run);
        if (writer.joinable()) writer.join();
        for (int fd : {run.stdin_fd, run.stdout_fd}) if (fd >= 0) close(fd);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "");
        // All the splash screen gets is the data written into it.
        EXPECT_TRUE((r.fifo_is_input ? read_file(out) : splash.received()) == data);
        if (r.fifo_is_input) {
            EXPECT_EQ(splash.received(), "");
            EXPECT_EQ(fcntl(splash.reader(), F_GETPIPE_SZ), size_before) << "the splash screen's FIFO changed";
        }
        // Once the channel is closed no message is written anywhere: its
        // number may be taken by the next open (/dev/null, a pipe of ours).
        if (!have("strace")) continue;
        int channel = -1;
        bool closed = false;
        for (const traced_call& c : read_trace(log)) {
            if (channel < 0 && (c.is("open") || c.is("openat")) && c.has(splash_path) && c.has_flag("O_NONBLOCK")) {
                channel = int(c.result);
            } else if (channel >= 0 && c.is("close", channel)) {
                closed = true;
            } else if (closed) {
                EXPECT_FALSE(c.is("write") && c.has(message_word())) << c.line;
            }
        }
        EXPECT_TRUE(closed) << "the splash channel was never closed";
    }
}

// Only the splash FIFO itself is kept out of the messages. A FIFO beside it
// on its file system, and one on another file system that has its inode
// number, are inputs like any other: progress is sent.
TEST_F(SplashPath, FifosThatAreNotTheSplashFifo) {
    const std::string data = pattern(3000), other = dir.path("other");
    const tmpfs_mount fs(other, "size=1m");
    ASSERT_MOUNTED(fs);
    struct row {
        const char* what;
        bool elsewhere;
    } rows[] = {
        {"/mnt/data", false},
        {"another file system, the same inode number", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_mnt();
        splash_screen splash;
        struct stat ours{};
        ASSERT_EQ(stat(splash_path, &ours), 0);
        std::string input = "/mnt/data";
        if (r.elsewhere) {
            input = fifo_with_the_splash_inode(other);
            if (input.empty()) GTEST_SKIP() << "no FIFO with inode number " << ours.st_ino << " here";
            struct stat st{};
            ASSERT_EQ(stat(input.c_str(), &st), 0);
            ASSERT_NE(st.st_dev, ours.st_dev);
        } else {
            ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
        }
        std::thread writer([&] {
            const int fd = open_fifo_writer(input, 10000);
            (void)!write(fd, data.data(), data.size());
            close(fd);
        });
        const tool_result t = run_tool({"if=" + input, "of=" + dir.path("out"), "offset=0,3000"});
        writer.join();
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "");
        EXPECT_TRUE(read_file(dir.path("out")) == data);
        const std::vector<int> sent = percentages_in(splash.received());
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front(), 0);
        EXPECT_EQ(sent.back(), 100);
    }
}

// The path is looked at before every try while the tool waits for a
// reader: a FIFO made anew there, with a reader, gets the messages.
TEST_F(SplashPath, SplashFifoMadeAnewDuringTheWait) {
    mkdir(splash_dir, 0755);
    ASSERT_EQ(mkfifo(splash_path, 0600), 0);  // left behind, with no reader
    int reader = -1;
    tool_run run = four_bytes();
    // Made beside it and renamed over it: the path is never empty, which the
    // tool would report at once.
    const std::string anew = std::string(splash_dir) + "/anew";
    run.while_running = [&](pid_t pid, int) {
        wait_for_retry_pause(pid);  // never before it has looked at the old one
        mkfifo(anew.c_str(), 0600);
        reader = open(anew.c_str(), O_RDONLY | O_NONBLOCK);
        rename(anew.c_str(), splash_path);
    };
    const tool_result t = run_tool(run);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.out, "data");
    char got[64];
    const ssize_t n = read(reader, got, sizeof got);
    EXPECT_EQ(std::string(got, n > 0 ? std::size_t(n) : 0), stream_of({0, 50, 100}));
    close(reader);
}

// What sits at the splash path: only a FIFO is opened, and only a FIFO
// without a reader is waited for. Anything else is reported at once and left
// as it was.
TEST_F(SplashPath, WhatSitsAtTheSplashPath) {
    const std::string elsewhere = dir.path("fifo");
    struct row {
        const char* what;
        std::function<int()> make;  // makes it; returns a descriptor to close afterwards, or -1
        std::string err, stream;
        bool waits;  // for the whole 2 s
    } rows[] = {
        {"a FIFO with a reader",
         [] { mkfifo(splash_path, 0600); return open(splash_path, O_RDONLY | O_NONBLOCK); },
         "", stream_of({0, 50, 100}), false},
        {"a symlink to a FIFO",
         [&] {
             mkfifo(elsewhere.c_str(), 0600);
             (void)!symlink(elsewhere.c_str(), splash_path);
             return open(elsewhere.c_str(), O_RDONLY | O_NONBLOCK);
         },
         "", stream_of({0, 50, 100}), false},
        {"a FIFO without a reader", [] { mkfifo(splash_path, 0600); return -1; }, no_reader(), "", true},
        {"nothing", [] { return -1; }, no_splash(), "", false},
        {"a regular file", [] { write_file(splash_path, "not a fifo"); return -1; },
         splash_failure(ENODEV), "", false},
        {"a directory", [] { mkdir(splash_path, 0755); return -1; },
         splash_failure(EISDIR), "", false},
        {"a socket: never waited for",
         [] {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::strcpy(addr.sun_path, splash_path);
             (void)!bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
             return fd;
         },
         splash_failure(ENODEV), "", false},
        {"a symlink to a terminal device", [] { (void)!symlink("/dev/ptmx", splash_path); return -1; },
         splash_failure(ENODEV), "", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_mnt();
        unlink(elsewhere.c_str());
        mkdir(splash_dir, 0755);
        const int held = r.make();
        const auto began = std::chrono::steady_clock::now();
        const tool_result t = run_tool({"offset=0,4", "bs=2"}, "data");
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.out, "data");
        EXPECT_EQ(t.err, r.err);
        if (held >= 0) {
            char got[64];
            const ssize_t n = read(held, got, sizeof got);
            EXPECT_EQ(std::string(got, n > 0 ? std::size_t(n) : 0), r.stream);
            close(held);
        }
        if (r.waits) {
            EXPECT_GE(took, std::chrono::milliseconds(1500));
        } else {
            EXPECT_LT(took, std::chrono::milliseconds(1000));
        }
        struct stat st;
        if (lstat(splash_path, &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(read_file(splash_path), "not a fifo");
        }
        unlink(splash_path);
        rmdir(splash_path);
    }
    unlink(elsewhere.c_str());
}

// A failure is reported with its own text whatever the splash screen does.
// Its reader has gone here (once the tool had the FIFO open and, the FIFO
// being full, waited to send its first message), so each message fails with
// "Broken pipe"; the failing read or write tells a block before the report.
TEST_F(SplashPath, FailureKeepsItsTextWhenTheReaderIsGone) {
    if (!have("strace")) GTEST_SKIP() << "needs strace";
    const std::string in = dir.path("in"), small = dir.path("small"), log = dir.path("trace");
    const std::string data = pattern(3 << 20);
    write_file(in, data);
    const tmpfs_mount fs(small, "size=1536k");
    ASSERT_MOUNTED(fs);
    struct row {
        const char* what;
        const char* bs;
        std::string out;
        const char* fault;  // strace's injection, or none
        std::string name;   // what the report names
        int error;
    } rows[] = {
        // A batch of 1 MiB, then the second move in fails: the block of 3 MiB is a third read.
        {"a read part-way through a block", "bs=3145728", dir.path("out"), "inject=splice:error=EIO:when=3", in, EIO},
        // The second batch fills the file system half-way.
        {"a write part-way through a batch", "bs=4096", small + "/out", nullptr, small + "/out", ENOSPC},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_mnt();
        splash_screen splash;
        ASSERT_FALSE(fill_splash_fifo(std::string("PROGRESS 1", 11)).empty());
        tool_run run;
        run.args = {"if=" + in, "of=" + r.out, r.bs};
        run.wrap = traced({"strace", "-o", log, "-e", "trace=open,openat,splice"});
        if (r.fault != nullptr) run.wrap.insert(run.wrap.end(), {"-e", r.fault});
        run.while_running = [&](pid_t, int) {
            const auto opened = [&] {
                for (const traced_call& call : splash_path_calls(log))
                    if (call.has_flag("O_WRONLY") && call.returned && call.result >= 0) return true;
                return false;
            };
            for (int i = 0; i < 10000 && !opened(); ++i) usleep(1000);
            splash.close_reader();
        };
        const tool_result t = run_tool(run);
        EXPECT_EQ(t.status, 255);
        EXPECT_EQ(t.err, r.name + ": " + error_text(r.error) + "\n");
        const std::string kept = read_file(r.out);
        EXPECT_GE(kept.size(), 1u << 20);
        EXPECT_TRUE(kept == data.substr(0, kept.size()));
        unlink(r.out.c_str());
        unlink(log.c_str());
    }
}

// Whatever sits at the splash path is looked at once, and opened only when
// it is a FIFO: an open alone can act on a device (a watchdog, a serial line,
// a new terminal).
TEST_F(SplashPath, SplashPathIsLookedAtBeforeItIsOpened) {
    if (!have("strace")) GTEST_SKIP() << "needs strace";
    const std::string log = dir.path("trace");
    struct row {
        const char* what;
        std::function<void()> make;
    } rows[] = {
        {"nothing", [] {}},
        {"a regular file", [] { write_file(splash_path, "not a fifo"); }},
        {"a directory", [] { mkdir(splash_path, 0755); }},
        {"a symlink to a terminal device", [] { (void)!symlink("/dev/ptmx", splash_path); }},
        {"a character device", [] { (void)!mknod(splash_path, S_IFCHR | 0600, makedev(5, 2)); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_mnt();
        mkdir(splash_dir, 0755);
        r.make();
        tool_run run;
        run.args = {"of=" + dir.path("out")};
        run.input = "data";
        run.wrap = traced({"strace", "-f", "-o", log, "-e", "trace=%file"});
        const tool_result t = run_tool(run);
        EXPECT_EQ(t.status, 0);
        const std::vector<traced_call> uses = splash_path_calls(log);
        EXPECT_EQ(uses.size(), 1u) << read_file(log);  // one look
        for (const traced_call& use : uses) EXPECT_EQ(use.name.rfind("open", 0), std::string::npos) << use.line;
        unlink(splash_path);
        rmdir(splash_path);
    }
}

// A FIFO without a reader is tried again every few milliseconds for the 2 s
// the splash screen has to open it: a screen that comes late gets its
// first message at once, not a second later, and the wait is never a busy
// loop. (A busy machine only makes the tries fewer.)
TEST_F(SplashPath, FifoWithoutAReaderIsTriedEveryFewMilliseconds) {
    if (!have("strace")) GTEST_SKIP() << "needs strace";
    const std::string log = dir.path("trace");
    mkdir(splash_dir, 0755);
    ASSERT_EQ(mkfifo(splash_path, 0600), 0);
    tool_run run = four_bytes();
    run.wrap = traced({"strace", "-o", log, "-e", "trace=open,openat"});
    const tool_result t = run_tool(run);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out, "data");
    EXPECT_EQ(t.err, no_reader());
    const int tries = int(splash_path_calls(log).size());
    EXPECT_GE(tries, 10);
    EXPECT_LE(tries, 2000 / 5 + 1);
}

// strace in front of the tool that holds the splash path's first look (the
// first call of its kind whose trace names the path) for `delay_us` once it
// has returned, logging to `held`; "(DELAYED)" there says the hold has
// begun. A first traced run of `run`, logged to `log`, finds the call.
// Empty where it finds none.
std::vector<std::string> held_look(tool_run run, const std::string& log, const std::string& held, long delay_us) {
    run.wrap = traced({"strace", "-o", log, "-e", "trace=%%stat"});
    run_tool(run);
    const std::vector<traced_call> trace = read_trace(log);
    std::size_t look = 0;
    while (look < trace.size() && !trace[look].has(splash_path)) ++look;
    if (look == trace.size()) return {};
    const std::string call = trace[look].name;
    int nth = 0;
    for (std::size_t i = 0; i <= look; ++i) nth += trace[i].is(call) ? 1 : 0;
    return traced({"strace", "-o", held, "-e", "trace=" + call, "-e",
                   "inject=" + call + ":delay_exit=" + std::to_string(delay_us) + ":when=" + std::to_string(nth)});
}

// Returns once strace's log `held` says the look is held.
void wait_for_hold(const std::string& held) {
    for (int i = 0; i < 10000; ++i, usleep(1000))
        for (const traced_call& call : read_trace(held))
            if (call.has("(DELAYED)")) return;
}

// The path may change while the tool waits for a reader: it is looked at
// before every try, so a regular file put there is never written. Between
// the look and the open (held there by a delayed return), a swap is caught
// by what was opened: reported, and nothing is written anywhere.
TEST_F(SplashPath, SplashPathChangingUnderTheTool) {
    if (!have("strace")) GTEST_SKIP() << "needs strace";
    const std::string log = dir.path("trace"), other = std::string(splash_dir) + "/other";
    // A regular file replaces a FIFO without a reader.
    {
        mkdir(splash_dir, 0755);
        ASSERT_EQ(mkfifo(splash_path, 0600), 0);
        tool_run run = four_bytes();
        run.wrap = traced({"strace", "-o", log, "-e", "trace=open,openat,%%stat"});
        // Once the tool has tried the FIFO (strace's log shows it), a file is
        // written beside it and renamed over it: the path is never empty.
        run.while_running = [&](pid_t, int) {
            const std::string beside = std::string(splash_dir) + "/file";
            const auto tried = [&] {
                for (const traced_call& call : splash_path_calls(log))
                    if (call.error == "ENXIO") return true;
                return false;
            };
            for (int i = 0; i < 300 && !tried(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            write_file(beside, "not a fifo");
            rename(beside.c_str(), splash_path);
        };
        const tool_result t = run_tool(run);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, splash_failure(ENODEV));
        EXPECT_EQ(read_file(splash_path), "not a fifo");
        // The opens found no reader, but for at most one: a rename that
        // lands between a look that found the FIFO and the open is opened
        // once, found not to be what was looked at, and closed unwritten.
        // The file was looked at once, and the wait ended there.
        int tries = 0, opened = 0, files_seen = 0;
        for (const traced_call& call : splash_path_calls(log)) {
            if (call.name.rfind("open", 0) == 0) {
                if (call.error != "ENXIO") ++opened;
                ++tries;
            } else if (call.has("S_IFREG")) {
                ++files_seen;
            }
        }
        EXPECT_GT(tries, 0);
        EXPECT_LE(opened, 1);
        EXPECT_EQ(files_seen, 1);
        unlink(splash_path);
    }
    // Another FIFO, with a reader of its own, takes the path between the
    // look at the first and the open.
    {
        fresh_mnt();
        splash_fifo first;
        first.open_reader();
        ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);
        const int second = open(other.c_str(), O_RDONLY | O_NONBLOCK);
        tool_run run = four_bytes();
        const std::string held = dir.path("held");
        run.wrap = held_look(run, log, held, 3000000);
        ASSERT_FALSE(run.wrap.empty());
        first.received();  // what the traced run sent
        // Once the look is held (strace logs it as the hold begins), inside
        // its 3 s: longer than the whole wait for a reader.
        run.while_running = [&](pid_t, int) {
            wait_for_hold(held);
            ASSERT_EQ(rename(other.c_str(), splash_path), 0);
        };
        const tool_result t = run_tool(run);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.out, "data");
        EXPECT_EQ(t.err, splash_failure(ENODEV));
        EXPECT_EQ(first.received(), "");
        char got[64];
        EXPECT_LE(read(second, got, sizeof got), 0);
        close(second);
    }
}

// A FIFO swapped in between the look and the open is not the one looked
// at: it is closed unused, and the FIFO now at the path is looked at in its
// turn while the wait for a reader lasts, then opened; no descriptor to the
// one first opened is held. A FIFO of another file system with the same
// inode number (fresh tmpfs mounts number alike) is not the one looked at
// either; past the wait, nothing is written anywhere. strace holds the look
// while the test swaps.
TEST_F(SplashPath, FifoSwappedInBetweenTheLookAndTheOpen) {
    if (!have("strace")) GTEST_SKIP() << "needs strace";
    struct row {
        const char* what;
        bool elsewhere;  // bound over the path from another tmpfs, else renamed over it
        long hold_us;
    } rows[] = {
        {"a FIFO renamed over it, looked at in its turn", false, 300000},
        {"a FIFO of another file system with its inode number, looked at in its turn", true, 300000},
        {"a FIFO of another file system with its inode number, past the wait", true, 3000000},
    };
    const std::string log = dir.path("trace"), held = dir.path("held"), other = dir.path("other");
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_mnt();
        splash_fifo first;
        first.open_reader();
        std::string swapped = std::string(splash_dir) + "/other";
        std::optional<tmpfs_mount> fs;
        if (r.elsewhere) {
            fs.emplace(other, "size=1m");
            ASSERT_MOUNTED(*fs);
            swapped = fifo_with_the_splash_inode(other);
            if (swapped.empty()) GTEST_SKIP() << "no FIFO with the splash FIFO's inode number here";
        } else {
            ASSERT_EQ(mkfifo(swapped.c_str(), 0600), 0);
        }
        const int second = open(swapped.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(second, 0);
        int feed[2];
        ASSERT_EQ(pipe(feed), 0);
        tool_run run = four_bytes();
        unlink(held.c_str());  // a hold logged by the row before says nothing of this one
        run.wrap = held_look(run, log, held, r.hold_us);
        ASSERT_FALSE(run.wrap.empty());
        first.received();  // what the traced run sent
        char got[256];
        while (read(second, got, sizeof got) > 0) {
        }
        run.input.clear();
        run.stdin_fd = feed[0];
        std::vector<std::string> splash_fds;  // what the tool's descriptors on a FIFO name
        run.while_running = [&](pid_t wrapper, int) {
            wait_for_hold(held);
            if (r.elsewhere) ASSERT_EQ(mount(swapped.c_str(), splash_path, nullptr, MS_BIND, nullptr), 0);
            else ASSERT_EQ(rename(swapped.c_str(), splash_path), 0);
            // Once the tool waits for its input, its wait for a reader is over:
            // its descriptors (strace's child's) then.
            const std::string tool = read_file("/proc/" + std::to_string(wrapper) + "/task/" +
                                               std::to_string(wrapper) + "/children");
            const std::string proc = "/proc/" + std::to_string(std::atoi(tool.c_str()));
            for (int i = 0; i < 10000 && read_file(proc + "/wchan").find("pipe") == std::string::npos; ++i)
                usleep(1000);
            for (const auto& [fd, what] : open_descriptors(std::atoi(tool.c_str())))
                if (what.find("fifo") != std::string::npos) splash_fds.push_back(what);
            (void)!write(feed[1], "data", 4);
            close(feed[1]);
        };
        const tool_result t = run_tool(run);
        close(feed[0]);
        std::string to_second;
        for (ssize_t n; (n = read(second, got, sizeof got)) > 0;) to_second.append(got, std::size_t(n));
        close(second);
        if (r.elsewhere) umount2(splash_path, MNT_DETACH);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.out, "data");
        EXPECT_EQ(first.received(), "");
        if (r.hold_us > 1000000) {
            EXPECT_EQ(t.err, splash_failure(ENODEV));
            EXPECT_EQ(to_second, "");
            EXPECT_TRUE(splash_fds.empty()) << splash_fds[0];
        } else {
            EXPECT_EQ(t.err, "");
            EXPECT_EQ(to_second, stream_of({0, 50, 100}));
            EXPECT_EQ(splash_fds.size(), 1u);
        }
    }
}

// A FIFO at the path that the tool may not open: reported at once, no wait
// for a reader. The tool runs without capabilities, so that the FIFO's mode
// holds for it as for any user.
TEST_F(SplashPath, SplashFifoThatMayNotBeOpened) {
    if (!have("setpriv")) GTEST_SKIP() << "needs setpriv";
    mkdir(splash_dir, 0755);
    ASSERT_EQ(mkfifo(splash_path, 0600), 0);
    // The kernel's own chmod: a preloaded one (fakeroot's) would only pretend.
    ASSERT_EQ(syscall(SYS_fchmodat, AT_FDCWD, splash_path, 0), 0);
    const int reader = open(splash_path, O_RDONLY | O_NONBLOCK);
    tool_run run;
    run.input = "data";
    run.args = {"offset=0,4"};
    run.wrap = {"setpriv", "--inh-caps=-all", "--bounding-set=-all", "--"};
    const auto began = std::chrono::steady_clock::now();
    const tool_result t = run_tool(run);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1000));
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out, "data");
    EXPECT_EQ(t.err, splash_failure(EACCES));
    close(reader);
}

// Neither the FIFO nor the batch pipe may take the number of a closed
// standard stream: failure text or data would go to the splash screen.
TEST_F(SplashPath, ClosedStandardStreamsNeverFeedTheSplashScreen) {
    const std::string file = dir.path("file");
    write_file(file, pattern(300000));
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::vector<int> closed;
    } rows[] = {
        {"standard error closed, failing input", {"if=" + dir.path(""), "of=" + dir.path("out")}, {2}},
        {"standard output and error closed, batched input", {"if=" + file}, {1, 2}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_mnt();
        splash_screen splash;
        tool_run run;
        run.args = r.args;
        run.args.push_back("offset=0,10");
        run.closed = r.closed;
        EXPECT_EQ(run_tool(run).status, 255);
        EXPECT_EQ(splash.received(), stream_of({0}));
    }
}

}  // namespace
