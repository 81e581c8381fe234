// SPDX-License-Identifier: MIT
// Failures a script must be told of: each report names what failed, the
// status is 255, and what was written before stays. Full disks, memory
// limits, closed standard descriptors and a full descriptor table.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include "descriptor.h"
#include "progress.h"
#include "tool.h"

namespace {

class Failures : public EndToEnd {};

TEST_F(Failures, FailuresNameWhatFailed) {
    const std::string file = dir.path("file"), missing = dir.path("missing"), d = dir.path("");
    write_file(file, "some bytes");
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        // The input is opened first: a missing one never leaves a new output behind.
        {"missing input", {"if=" + missing, "of=" + dir.path("never")},
         no_splash() + missing + ": " + error_text(ENOENT) + "\n"},
        {"empty input path", {"if=", "of=" + dir.path("never")}, no_splash() + error_text(ENOENT) + "\n"},
        {"directory as output", {"if=" + file, "of=" + d}, no_splash() + d + ": " + error_text(EISDIR) + "\n"},
        {"directory as input", {"if=" + d, "of=" + dir.path("o")}, no_splash() + d + ": " + error_text(EISDIR) + "\n"},
        {"full device", {"if=" + file, "of=/dev/full"}, no_splash() + "/dev/full: " + error_text(ENOSPC) + "\n"},
        {"negative seek", {"if=" + file, "of=" + dir.path("o"), "seek=-1"},
         no_splash() + dir.path("o") + ": " + error_text(EINVAL) + "\n"},
        {"negative skip", {"if=" + file, "skip=-1"}, no_splash() + file + ": " + error_text(EINVAL) + "\n"},
        {"negative bs", {"if=" + file, "bs=-1"}, "Cannot allocate memory\n"},
        {"unrecognised operand", {"of=" + dir.path("never"), "--help"}, usage},
        {"empty operand", {"bs=1", ""}, usage},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const tool_result t = run_tool(r.args);
        EXPECT_EQ(t.status, 255);
        EXPECT_EQ(t.err, r.err);
        EXPECT_EQ(t.out, "");
    }
    EXPECT_NE(access(dir.path("never").c_str(), F_OK), 0);  // no row got as far as the output
}

TEST_F(Failures, FailuresOnTheStandardStreams) {
    const int full = open("/dev/full", O_WRONLY);
    const int directory = open(dir.path("").c_str(), O_RDONLY | O_DIRECTORY);
    int gone[2];
    ASSERT_EQ(pipe(gone), 0);
    close(gone[0]);  // a reader that has gone
    struct row {
        const char* what;
        int in, out;
        std::string err;
    } rows[] = {
        {"stdout is full", -1, full, "<stdout>: " + error_text(ENOSPC) + "\n"},
        {"stdin is a directory", directory, -1, "<stdin>: " + error_text(EISDIR) + "\n"},
        {"stdout reader has gone", -1, gone[1], "<stdout>: " + error_text(EPIPE) + "\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tool_run run;
        run.input = "data";
        run.stdin_fd = r.in;
        run.stdout_fd = r.out;
        const tool_result t = run_tool(run);
        EXPECT_EQ(t.status, 255);  // never killed by the broken-pipe signal
        EXPECT_EQ(t.err, no_splash() + r.err);
    }
    close(full);
    close(directory);
    close(gone[1]);
}

// The usage text going to a reader that has gone is a failed write: 255,
// never a death by the broken-pipe signal.
TEST_F(Failures, UsageToAGoneReader) {
    int gone[2];
    ASSERT_EQ(pipe(gone), 0);
    close(gone[0]);
    tool_run run;
    run.args = {"--help"};
    run.stderr_fd = gone[1];
    EXPECT_EQ(run_tool(run).status, 255);
    close(gone[1]);
}

// A real short write: the file-size limit (a few KiB, whatever the shell's
// unit) cuts the only chunk part-way. What was written stays; the rest of
// the chunk is retried, and that write fails and says so. The tool ignores
// the file-size signal itself, so the limit is never a death by signal.
TEST_F(Failures, WrittenChunksStayOnFailure) {
    const std::string out = dir.path("out");
    tool_run run;
    run.args = {"of=" + out, "bs=5000"};
    run.input = pattern(5000);
    run.shell_prefix = "ulimit -f 4;";
    const tool_result t = run_tool(run);
    EXPECT_EQ(t.status, 255);
    EXPECT_EQ(t.err, no_splash() + out + ": " + error_text(EFBIG) + "\n");
    const std::string kept = read_file(out);
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LT(kept.size(), 5000u);
    EXPECT_TRUE(kept == pattern(5000).substr(0, kept.size()));
}

// A write that fails late in a block tells the blocks wholly written, and
// only them: in a later piece of a block that began in a batch read back
// through the buffer (an appending output takes no batches), and in a move
// that itself completes a block earlier batches began. The file-size limit
// (in the shell's 512-byte units) stops the output at `limit` bytes.
TEST_F(Failures, FailureLateInABlock) {
    const std::string in = dir.path("in"), out = dir.path("out");
    const std::string data = pattern(8 << 20);
    write_file(in, data);
    struct row {
        const char* what;
        const char* bs;
        bool appending;
        std::size_t limit;
        std::vector<int> sent;
    } rows[] = {
        {"a 4 MiB block read back, failing in its last MiB", "bs=4194304", true, 9216 * 512, {0, 50}},
        {"the failing move completes the second block", "bs=3000000", false, 12000 * 512, {0, 35, 71}},
        {"the failing move ends just short of the second block", "bs=3000000", false, 11718 * 512, {0, 35}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_mnt();
        write_file(out, "");
        splash_screen splash;
        tool_run run;
        run.args = {"if=" + in, r.bs};
        if (r.appending) run.stdout_fd = open(out.c_str(), O_WRONLY | O_APPEND);
        else run.args.push_back("of=" + out);
        run.shell_prefix = "ulimit -f " + std::to_string(r.limit / 512) + ";";
        const tool_result t = run_tool(run);
        if (r.appending) close(run.stdout_fd);
        EXPECT_EQ(t.status, 255);
        EXPECT_EQ(t.err, (r.appending ? std::string("<stdout>") : out) + ": " + error_text(EFBIG) + "\n");
        const std::string kept = read_file(out);
        EXPECT_EQ(kept.size(), r.limit);
        EXPECT_TRUE(kept == data.substr(0, kept.size()));
        EXPECT_EQ(splash.received(), stream_of(r.sent));
    }
}

// A disk that fills up part-way, in batches from a file or from a pipe that
// holds the whole input at once: what fitted stays, the chunks wholly
// written are announced as block-by-block copying would (a job of one byte
// sends a message after every chunk, so the stream shows each one), and the
// failure is reported.
TEST_F(Failures, NoSpaceLeftPartWay) {
    const std::string small = dir.path("small");
    const tmpfs_mount fs(small, "size=64k");
    ASSERT_MOUNTED(fs);
    const std::string out = small + "/out", in = dir.path("in"), data = pattern(256 * 1024);
    write_file(in, data);
    const std::string job = "offset=0,1";
    for (bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "file" : "pipe");
        fresh_mnt();
        unlink(out.c_str());
        splash_screen splash;
        tool_run run;
        run.args = {"of=" + out, "bs=1000", job};
        int feed[2] = {-1, -1};
        if (from_file) {
            run.args.push_back("if=" + in);
        } else {
            ASSERT_EQ(pipe(feed), 0);
            ASSERT_GE(fcntl(feed[1], F_SETPIPE_SZ, 1 << 20), int(data.size()));
            ASSERT_EQ(write(feed[1], data.data(), data.size()), ssize_t(data.size()));
            close(feed[1]);
            run.stdin_fd = feed[0];
        }
        const tool_result t = run_tool(run);
        if (!from_file) close(feed[0]);
        EXPECT_EQ(t.status, 255);
        EXPECT_EQ(t.err, out + ": " + error_text(ENOSPC) + "\n");
        const std::string kept = read_file(out), stream = splash.received();
        EXPECT_GT(kept.size(), 0u);
        EXPECT_LT(kept.size(), data.size());
        EXPECT_TRUE(kept == data.substr(0, kept.size()));
        EXPECT_EQ(stream, stream_for_prefix(dir, data, kept.size() - kept.size() % 1000, {"bs=1000", job}));
    }
    umount(small.c_str());
}

TEST_F(Failures, AllocationFailureUnderAMemoryLimit) {
    if (tool_is_emulated() || sanitized) GTEST_SKIP() << "the limit would stop the runtime first";
    tool_run run;
    run.args = {"bs=1500000000", "of=" + dir.path("never")};
    run.shell_prefix = "ulimit -v 200000;";
    const tool_result t = run_tool(run);
    EXPECT_EQ(t.status, 255);
    EXPECT_EQ(t.err, "Cannot allocate memory\n");
    EXPECT_NE(access(dir.path("never").c_str(), F_OK), 0);  // nothing opened after it
}

// A file opened while 0, 1 or 2 is closed must not take that number: an error
// message or the data would otherwise land in the wrong file.
TEST_F(Failures, ClosedStandardDescriptors) {
    const std::string file = dir.path("file"), out = dir.path("out");
    write_file(file, "data");
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::vector<int> closed;
        std::string err;
        std::string input = {};  // on standard input, where it is open
    } rows[] = {
        {"error text never goes into the output", {"if=" + dir.path(""), "of=" + out}, {1, 2}, ""},
        {"closed standard input fails", {"of=" + out}, {0}, no_splash() + "<stdin>: " + error_text(EBADF) + "\n"},
        {"closed standard output fails", {"if=" + file}, {1}, no_splash() + "<stdout>: " + error_text(EBADF) + "\n"},
        {"input opened while stdout is closed", {"if=" + file}, {1, 2}, ""},
        // The batch pipe must not become standard output: the tool would feed itself.
        {"batched input while stdin and stdout are closed", {"if=" + file}, {0, 1},
         no_splash() + "<stdout>: " + error_text(EBADF) + "\n"},
        // Nor may the look's /dev/null: the copy would vanish into it.
        {"a pipe in while stdout is closed", {}, {1}, no_splash() + "<stdout>: " + error_text(EBADF) + "\n", "abc"},
        {"a pipe in while stdout and stderr are closed", {}, {1, 2}, "", "abc"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write_file(out, "");
        tool_run run;
        run.args = r.args;
        run.closed = r.closed;
        run.input = r.input;
        const tool_result t = run_tool(run);
        EXPECT_EQ(t.status, 255);
        EXPECT_EQ(t.err, r.err);
        EXPECT_EQ(read_file(out), "");
        EXPECT_EQ(read_file(file), "data");
    }
}

// With standard input closed, the batch pipe's read end comes as 0 and
// must move above the standard streams; under `ulimit -n 6` there is no
// number left for it. Then there are no batches, nothing is left open, and
// the copy is whole.
TEST_F(Failures, NoDescriptorLeftToMoveTheBatchPipe) {
    const std::string in = dir.path("in"), out = dir.path("out");
    const std::string data = pattern(300000);
    write_file(in, data);
    tool_run run;
    run.args = {"if=" + in, "of=" + out};
    run.closed = {0};
    run.shell_prefix = "ulimit -n 6;";
    const tool_result t = run_tool(run);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, no_splash());
    EXPECT_TRUE(read_file(out) == data);
}

// Where no descriptor is left at all (`ulimit -n 3`, standard input
// closed), every open says so: the splash FIFO's and the input's, each
// with its own name, never "Invalid argument".
TEST_F(Failures, NoDescriptorLeftAtAll) {
    // A sanitizer's runtime opens descriptors of its own before the tool runs.
    if (sanitized) GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own";
    const std::string in = dir.path("in");
    write_file(in, "data");
    splash_screen splash;
    tool_run run;
    run.args = {"if=" + in, "of=" + dir.path("out")};
    run.closed = {0};
    run.shell_prefix = "ulimit -n 3;";
    const tool_result t = run_tool(run);
    EXPECT_EQ(t.status, 255);
    EXPECT_EQ(t.err, splash_failure(EMFILE) + in + ": " +
                         error_text(EMFILE) + "\n");
    EXPECT_EQ(splash.received(), "");
}

}  // namespace
