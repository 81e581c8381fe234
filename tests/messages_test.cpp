// SPDX-License-Identifier: MIT
// What the splash screen is sent: the percentages a job's bytes give, from
// files, standard input and procfs files whose size is not their length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "descriptor.h"
#include "progress.h"
#include "tool.h"
#include "trace.h"

namespace {

class Messages : public EndToEnd {};

TEST_F(Messages, SplashStreamWithAReader) {
    struct row {
        const char* what;
        std::size_t size, skipped;  // input bytes, and how many of them skip passes over
        std::vector<std::string> args;
        std::vector<int> sent;
        bool as_stdin = false;  // the file is standard input instead of if=
    } rows[] = {
        {"1 MiB in pages", 1048576, 0, {"bs=4096"}, percentages_except(0, 100, mebibyte_never_sent)},
        {"a file as standard input has its size", 1048576, 0, {"bs=4096"},
         percentages_except(0, 100, mebibyte_never_sent), true},
        {"offset into a bigger job", 100, 0, {"offset=50,200", "bs=4096"}, {25, 75}},
        {"input beyond the job", 150, 0, {"offset=0,100"}, {0, 150}},
        {"starting just below 53", 0, 0, {"offset=53,100"}, {52}},
        {"no total: nothing sent", 100, 0, {"offset=10,0"}, {}},
        {"skip: total is the whole input", 8192, 4096, {"bs=4096", "skip=1"}, {0, 50}},
        {"a start far past the total saturates", 0, 0, {"offset=21474836,1"}, {INT32_MAX}},
        {"the last offset wins, with no total", 100, 0, {"offset=5,50", "offset=10"}, {}},
        // Each byte a step of more than one percent: the search for the
        // next message must end at the very next chunk.
        {"a total under 100, a byte a chunk", 7, 0, {"offset=0,7", "bs=1"}, {0, 14, 28, 42, 57, 71, 85, 100}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        splash_screen splash;
        const std::string in = dir.path("in");
        write_file(in, pattern(r.size));
        tool_run run;
        run.args = r.args;
        if (r.as_stdin) run.stdin_fd = open(in.c_str(), O_RDONLY);
        else run.args.push_back("if=" + in);
        const tool_result t = run_tool(run);
        if (r.as_stdin) close(run.stdin_fd);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "");  // a successful run says nothing
        EXPECT_TRUE(t.out == pattern(r.size).substr(r.skipped));
        EXPECT_EQ(splash.received(), stream_of(r.sent));
        fresh_mnt();
    }
}

// Jobs whose start and total pass the 32-bit range, one run of 64 MiB read
// in blocks of 1 MiB (a sparse file: nothing on the disk) each: the stream
// worked out apart from the tool, chunk by chunk, in Python's IEEE doubles
// and struct's single-precision rounding (the fraction divided in double and
// rounded to single, × 100 in single and truncated, a step of 0.01 added in
// double), the sum of start and bytes done saturating at the 64-bit limit.
// Clamped to 32 bits, each of these jobs would start at 100 and pass it.
TEST_F(Messages, JobTotalsPastThe32BitRange) {
    struct row {
        const char* offset;
        std::vector<int> sent;
    } rows[] = {
        {"offset=1073741823,2147483647", {50, 51, 52, 53}},           // 2^31 - 1
        {"offset=1073741824,2147483648", {50, 51, 52, 53}},           // 2^31
        {"offset=2147483648,3221225472", {66, 67, 68}},               // the third piece of a 3 GiB job
        {"offset=3221225472,4294967296", {75, 76}},                   // 2^32
        {"offset=2147483648,4294967297", {50, 51}},                   // 2^32 + 1
        {"offset=4294967296,4294967297", {100, 101}},                 // one byte short of the total, then past it
        {"offset=4296015872,5368709120", {80, 81}},                   // 5 GiB
        {"offset=6442450944,4294967296", {150, 151}},                 // never clamped to 100
        {"offset=549755813888,1099511627776", {50}},                  // 2^40: 64 MiB is no step
        {"offset=4611686018427387904,9223372036854775807", {50}},     // 2^63 - 1
        {"offset=9223372036854775807,9223372036854775807", {100}},    // done, and saturated after
        {"offset=99999999999999999999,99999999999999999999", {100}},  // past the range: its limits
        {"offset=-99999999999999999999,4294967296", {INT32_MIN}},
        {"offset=0,99999999999999999999", {0}},
        {"offset=0,-99999999999999999999", {0}},                      // a negative total never steps
    };
    const std::string in = dir.path("in");
    const int fd = open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
    close(fd);
    for (const row& r : rows) {
        SCOPED_TRACE(r.offset);
        fresh_mnt();
        splash_screen splash;
        const tool_result t = run_tool({"if=" + in, "of=/dev/null", "bs=1048576", r.offset});
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "");
        EXPECT_EQ(splash.received(), stream_of(r.sent));
    }
}

// A compressed image's stream past 4 GiB, its real size given as the
// total: the bar goes from 0 up, never back and never past 100, and ends
// at 99 or 100 (no message at the end of the input). Fed through a pipe as
// an unpacker writes it, in pieces of 1 MiB.
TEST_F(Messages, StreamPastFourGibibytesEndsAtItsTotal) {
    const std::int64_t size = (std::int64_t(4) << 30) + (5 << 20);
    int feed[2];
    ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
    splash_screen splash;
    std::string stream;
    tool_run run;
    run.args = {"of=/dev/null", "bs=65536", "offset=0," + std::to_string(size)};
    run.stdin_fd = feed[0];
    run.timeout_s = 120;
    std::thread unpacker([&] {
        const std::string zeros(1 << 20, '\0');
        for (std::int64_t left = size; left > 0;) {
            const ssize_t n = write(feed[1], zeros.data(), std::size_t(std::min<std::int64_t>(left, 1 << 20)));
            if (n <= 0) break;
            left -= n;
        }
        close(feed[1]);
    });
    // The splash FIFO holds a few hundred messages; read as they come all the same.
    run.while_running = [&](pid_t, int) {
        unpacker.join();
    };
    const tool_result t = run_tool(run);
    close(feed[0]);
    stream = splash.received();
    const std::vector<int> sent = percentages_in(stream);
    EXPECT_EQ(t.status, 0) << t.err;
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), 0);
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end())) << stream.size() << " bytes of messages";
    EXPECT_LE(sent.back(), 100);
    EXPECT_GE(sent.back(), 99);
    EXPECT_LE(sent.size(), 101u);
}

TEST_F(Messages, OneByteChunksStream) {
    splash_screen splash;
    const std::string in = dir.path("in");
    write_file(in, pattern(100));
    const tool_result t = run_tool({"if=" + in, "bs=1"});
    EXPECT_EQ(t.status, 0);
    const std::string got = splash.received();
    EXPECT_EQ(got.substr(0, stream_of({0, 2, 4, 5, 7, 9, 11, 13}).size()),
              stream_of({0, 2, 4, 5, 7, 9, 11, 13}));
}

// bs=0 reads nothing, so it waits for nothing: a producer that has not
// written yet (and may never) does not hold the run. (The run's own time
// limit catches a tool that waits.)
TEST_F(Messages, BlockSizeZeroWaitsForNoInput) {
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    tool_run run;
    run.args = {"bs=0", "of=" + dir.path("out")};  // a file: an output that takes batches
    run.stdin_fd = feed[0];
    const tool_result t = run_tool(run);
    close(feed[0]);
    close(feed[1]);
    EXPECT_FALSE(t.timed_out);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(read_file(dir.path("out")), "");
}

TEST_F(Messages, StandardInputHasNoTotal) {
    splash_screen splash;
    const tool_result t = run_tool({"bs=10"}, pattern(100));
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(splash.received(), "");
}

// A procfs file with a size (the kernel's configuration, compressed) fills
// its blocks, but its file system moves no batches: copied block by block,
// every byte and message as reads of `bs` give them.
TEST_F(Messages, ProcfsInputWithASize) {
    const char* const config = "/proc/config.gz";
    if (access(config, R_OK) != 0) GTEST_SKIP() << "no " << config;
    const std::string data = read_file(config);
    splash_screen splash;
    const std::string out = dir.path("out");
    const tool_result t = run_tool({std::string("if=") + config, "of=" + out, "bs=1000"});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    EXPECT_TRUE(read_file(out) == data);
    const std::string got = splash.received();
    EXPECT_EQ(got, stream_for_prefix(dir, data, data.size(), {"bs=1000"}));
}

// A procfs file of size 0 returns short reads anywhere (one of the kernel's
// own seq files returns at most a page a read): its chunks are what the
// reads return, as strace shows them, never whole blocks. Each read of
// about a page is a message of its own: the splash FIFO is made to hold
// them all.
TEST_F(Messages, ProcfsInputOfSizeZeroWithAnOffset) {
    if (!have("strace")) GTEST_SKIP() << "needs strace";
    const char* const file = "/proc/kallsyms";
    if (access(file, R_OK) != 0) GTEST_SKIP() << "no " << file;
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE)), bs = 3 * page + 5;
    const std::int64_t total = std::int64_t(50 * page);
    const std::string log = dir.path("trace"), out = dir.path("out"), bs_text = std::to_string(bs);
    splash_screen splash;
    (void)fcntl(splash.reader(), F_SETPIPE_SZ, 1 << 20);
    tool_run run;
    run.args = {std::string("if=") + file, "of=" + out, "bs=" + bs_text, "offset=0," + std::to_string(total)};
    run.wrap = traced({"strace", "-o", log, "-e", "trace=read"});
    run.timeout_s = 60;
    const tool_result t = run_tool(run);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    std::vector<std::size_t> reads;
    for (const traced_call& call : read_trace(log)) {
        long long n = 0;
        if (call.is("read") && call.number(2) == std::int64_t(bs) && call.moved(n) && n > 0) reads.push_back(std::size_t(n));
    }
    std::size_t size = 0;
    for (std::size_t n : reads) size += n;
    ASSERT_GT(reads.size(), 2u);
    EXPECT_EQ(read_file(out).size(), size);
    EXPECT_LT(reads[0], bs) << "a whole block: nothing to tell the reads from blocks";
    EXPECT_EQ(splash.received(), stream_for_pieces(reads, bs, 0, total));
}

}  // namespace
