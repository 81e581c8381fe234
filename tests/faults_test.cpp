// SPDX-License-Identifier: MIT
// System calls made to fail (strace injects the fault): a copy survives
// them without losing data, hanging or hiding the failure, and falls back
// where a sandbox refuses the calls that move bytes without a copy.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <utility>

#include "tool.h"
#include "trace.h"

namespace {

// Which call of `syscall` (1-based, as strace's when= counts) is the first one
// whose trace line contains `marker`: found by tracing the same run once.
int nth_call(tool_run run, const std::string& syscall, const std::string& marker,
             const std::string& log) {
    run.wrap = traced({"strace", "-o", log, "-e", "trace=" + syscall});
    run_tool(run);
    int n = 0;
    for (const traced_call& call : read_trace(log)) {
        if (!call.is(syscall)) continue;
        ++n;
        if (call.has(marker)) return n;
    }
    return -1;
}

class Faults : public EndToEnd {
protected:
    // Under qemu-arm the board's calls are made as the host's, so strace
    // reaches them the same way.
    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped()) return;
        if (!have("strace")) GTEST_SKIP() << "needs strace";
    }
    // Runs with `fault` injected `later` calls after the first `syscall` whose
    // trace shows `marker`. The tracing run writes `output` too: it is removed
    // before the run that counts.
    tool_result inject(tool_run run, const std::string& output, const std::string& syscall,
                       const std::string& marker, const std::string& fault, int later = 0) {
        const int first = nth_call(run, syscall, marker, dir.path("trace"));
        EXPECT_GT(first, 0) << "no " << syscall << " with " << marker;
        run.wrap = traced({"strace", "-o", "/dev/null", "-e", "trace=" + syscall, "-e",
                           "inject=" + syscall + ":" + fault + ":when=" + std::to_string(first + later)});
        unlink(output.c_str());
        return run_tool(run);
    }
};

// What the last run sent: inject() runs the tool twice, and the traced run
// before sent its stream too. The last run's starts with its 0 ("" if none).
std::string last_run(const std::string& stream) {
    const std::size_t start = stream.rfind(stream_of({0}));
    return start == std::string::npos ? std::string() : stream.substr(start);
}

// How a run's data calls look in strace's log: a file or a pipe is moved in
// batches (splice, in and out in turn), blocks larger than a batch too,
// several moves a block; from a pipe in packet mode, the first batch is
// read back and written a packet at a time, through the buffer, and the
// rest of the input read and written a block at a time.
struct data_path {
    const char* what;
    bool from_pipe;
    bool packets;
    const char* bs;
    const char* in_call;    // the first call that takes the input
    const char* in_marker;  // and how its trace line begins
    const char* out_call;
    const char* out_marker;
    int out_later;          // calls from that one to the output's second one
};

const data_path data_paths[] = {
    {"batches from a file", false, false, "bs=1000", "splice", "splice(", "splice", "splice(", 3},
    // From a pipe each batch's look drops a copy through a splice too: in, drop, out.
    {"batches from a pipe", true, false, "bs=1000", "splice", "splice(0, ", "splice", "splice(0, ", 5},
    {"a block larger than a batch, from a file", false, false, "bs=4194304", "splice", "splice(", "splice",
     "splice(", 3},
    {"blocks from a packet pipe", true, true, "bs=700000", "splice", "splice(0, ", "write", "write(3, ", 1},
};

// A write that fails after earlier ones leaves exactly what those wrote.
TEST_F(Faults, FailedWritesAreReportedAndEarlierChunksStay) {
    const std::string in = dir.path("in"), out = dir.path("out");
    const std::string data = pattern(3 << 20);
    write_file(in, data);
    for (const data_path& path : data_paths) {
        struct fault_row {
            const char* fault;
            int error;
            bool moves_too;  // false: a move refused is an output that takes no batches
        } faults[] = {
            {"error=EIO", EIO, true},
            {"retval=0", EIO, true},  // a write that takes nothing
            {"error=EINVAL", EINVAL, false},
        };
        for (const auto& [fault, error, moves_too] : faults) {
            if (!moves_too && std::string(path.out_call) != "write") continue;
            SCOPED_TRACE(testing::Message() << path.what << ", " << fault);
            tool_run run;
            run.args = {"of=" + out, path.bs};
            run.packet_pipes = path.packets;
            if (path.from_pipe) run.input = data;
            else run.args.push_back("if=" + in);
            const tool_result t = inject(run, out, path.out_call, path.out_marker, fault, path.out_later);
            EXPECT_EQ(t.status, 255);
            EXPECT_EQ(t.err, no_splash() + out + ": " + error_text(error) + "\n");
            const std::string kept = read_file(out);
            EXPECT_GT(kept.size(), 0u);
            EXPECT_LT(kept.size(), data.size());
            EXPECT_TRUE(kept == data.substr(0, kept.size()));  // bytes, not printed
        }
    }
}

// A read that fails after a batch: that batch's blocks are written and
// announced as block-by-block copying would, then the read is reported. Only
// whole blocks were written, even where a block does not divide a batch.
TEST_F(Faults, ReadFailingAfterABatch) {
    const std::string in = dir.path("in"), out = dir.path("out");
    const std::string data = pattern(3 << 20);
    write_file(in, data);
    struct row {
        int bs;
        const char* fault;
        int error;
    } rows[] = {
        {512, "error=EIO", EIO},
        {3000, "error=EIO", EIO},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "bs=" << r.bs << " " << r.fault);
        fresh_mnt();
        splash_screen splash;
        tool_run run;
        const std::string bs = "bs=" + std::to_string(r.bs);
        run.args = {"if=" + in, "of=" + out, bs};
        const tool_result t = inject(run, out, "splice", "splice(", r.fault, 2);  // the second batch in
        EXPECT_EQ(t.status, 255);
        EXPECT_EQ(t.err, in + ": " + error_text(r.error) + "\n");
        const std::string kept = read_file(out);
        const std::string stream = splash.received();
        EXPECT_GT(kept.size(), 0u);
        EXPECT_LT(kept.size(), data.size());
        EXPECT_EQ(kept.size() % std::size_t(r.bs), 0u);
        EXPECT_TRUE(kept == data.substr(0, kept.size()));
        EXPECT_EQ(last_run(stream),
                  stream_for_prefix(dir, data, kept.size(), {bs, "offset=0," + std::to_string(data.size())}));
    }
}

// Into a pipe, a read that fails part-way through the input: the spans
// read before it are written and announced as block-by-block copying
// would, then the read is reported. A span is whole blocks where blocks are
// small; a block larger than a span is read a span at a time, and the part
// of it read before the failure is told as a short last chunk, as a short
// read before a failing one is.
TEST_F(Faults, ReadFailingPartWayIntoAPipe) {
    const std::string in = dir.path("in");
    const std::string data = pattern(3 << 20);
    write_file(in, data);
    const std::string job = "offset=0," + std::to_string(data.size());
    struct row {
        const char* bs;
        const char* marker;  // how a read of a span looks in strace's log
        std::size_t kept;    // two spans
    } rows[] = {
        {"bs=3000", ", 129000)", 2 * 129000},
        {"bs=1048576", ", 131072)", 2 * 131072},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.bs);
        fresh_mnt();
        splash_screen splash;
        tool_run run;
        run.args = {"if=" + in, r.bs, job};
        const tool_result t = inject(run, dir.path("unused"), "read", r.marker, "error=EIO", 2);
        EXPECT_EQ(t.status, 255);
        EXPECT_EQ(t.err, in + ": " + error_text(EIO) + "\n");
        EXPECT_TRUE(t.out == data.substr(0, r.kept)) << t.out.size() << " bytes";
        EXPECT_EQ(last_run(splash.received()), stream_for_prefix(dir, data, r.kept, {r.bs, job}));
    }
}

// A move refused at any batch, the first or a later one (a file system that
// moves no batches, an output turned to appending by the caller mid-run): the
// copy goes on block by block from there, every byte and message as
// block-by-block copying gives them, status 0.
TEST_F(Faults, RefusedMoveAtALaterBatchFallsBack) {
    const std::string in = dir.path("in"), out = dir.path("out");
    const std::string data = pattern(3 << 20);
    write_file(in, data);
    struct row {
        const char* what;
        bool from_pipe;
        int later;  // splices after the first: 2 is the second move in, 3 the second out
    } rows[] = {
        {"a file, the first move in", false, 0},
        {"a file, the second move in", false, 2},
        {"a file, the second move out", false, 3},
        {"a file, the third move out", false, 5},
        {"a pipe, the second move out", true, 5},  // in, the look's drop, out, in, drop, out
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_mnt();
        splash_screen splash;
        tool_run run;
        run.args = {"of=" + out, "bs=3000", "offset=0," + std::to_string(data.size())};
        if (r.from_pipe) run.input = data;
        else run.args.push_back("if=" + in);
        const tool_result t = inject(run, out, "splice", "splice(", "error=EINVAL", r.later);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "");
        EXPECT_TRUE(read_file(out) == data);
        if (!r.from_pipe) {  // from a pipe the chunks follow the arrivals
            EXPECT_EQ(last_run(splash.received()),
                      stream_for_prefix(dir, data, data.size(), {"bs=3000", "offset=0," + std::to_string(data.size())}));
        }
    }
}

// A sandbox's filter answers a call it does not allow with EPERM or ENOSYS.
// Where a move or a look is refused so at its first use on its side (the
// first move in, the first move out, the first look), the copy goes on with
// reads and writes, every byte there, status 0; the same answer once that
// call has worked is a failure like any other. Files, pipes on either side
// (standard output: a pipe the test reads as the tool writes), and a block
// device as the output.
TEST_F(Faults, MovesRefusedByASandboxFallBack) {
    const std::string in = dir.path("in"), out = dir.path("out");
    const std::string data = pattern(3 << 20);
    write_file(in, data);
    enum into { a_file, a_pipe, a_device };
    struct row {
        const char* what;
        bool from_pipe;
        into to;
        const char* call;
        const char* marker;
        const char* error;
        int later;  // splices after the first: from a file in, out; from a pipe in, the look's drop, out
        const char* failed;  // what the report names; nullptr: status 0
    } rows[] = {
        {"a file into a file, the first move", false, a_file, "splice", "splice(", "EPERM", 0, nullptr},
        {"a file into a file, the first move", false, a_file, "splice", "splice(", "ENOSYS", 0, nullptr},
        {"a file into a file, the first move out", false, a_file, "splice", "splice(", "EPERM", 1, nullptr},
        {"a file into a file, the first move out", false, a_file, "splice", "splice(", "ENOSYS", 1, nullptr},
        {"a pipe into a file, the first move", true, a_file, "splice", "splice(0, ", "EPERM", 0, nullptr},
        {"a pipe into a file, the first move out", true, a_file, "splice", "splice(0, ", "EPERM", 2, nullptr},
        {"a pipe into a file, the first move out", true, a_file, "splice", "splice(0, ", "ENOSYS", 2, nullptr},
        {"a file into a block device, the first move out", false, a_device, "splice", "splice(", "EPERM", 1, nullptr},
        {"a pipe into a block device, the first move out", true, a_device, "splice", "splice(0, ", "ENOSYS", 2,
         nullptr},
        {"a pipe into a pipe, the first take", true, a_pipe, "splice", "splice(0, ", "ENOSYS", 0, nullptr},
        {"a pipe into a pipe, the first look", true, a_pipe, "tee", "tee(0, ", "EPERM", 0, nullptr},
        {"a file into a file, the second move in", false, a_file, "splice", "splice(", "EPERM", 2, "in"},
        {"a file into a file, the second move out", false, a_file, "splice", "splice(", "EPERM", 3, "out"},
        {"a pipe into a pipe, the second look", true, a_pipe, "tee", "tee(0, ", "EPERM", 2, "<stdin>"},
    };
    std::unique_ptr<loop_device> device;
    std::string no_device;
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.what << ", " << r.error);
        std::string target = out;
        if (r.to == a_device) {
            if (!device) device = std::make_unique<loop_device>(dir.path("device"), 8, 8);
            if (!device->why_not().empty()) {
                no_device = device->why_not();
                continue;
            }
            device->zero(0, data.size());
            target = device->path();
        }
        tool_run run;
        run.args = {"bs=4096"};
        if (r.from_pipe) run.input = data;
        else run.args.push_back("if=" + in);
        if (r.to != a_pipe) run.args.push_back("of=" + target);
        const tool_result t = inject(run, r.to == a_file ? out : dir.path("none"), r.call, r.marker,
                                     std::string("error=") + r.error, r.later);
        const std::string written = r.to == a_pipe ? t.out : r.to == a_file ? read_file(out)
                                                                            : device->held(0, data.size());
        const int error = std::string(r.error) == "EPERM" ? EPERM : ENOSYS;
        if (r.failed == nullptr) {
            EXPECT_EQ(t.status, 0);
            EXPECT_EQ(t.err, no_splash());
            EXPECT_TRUE(written == data) << written.size() << " bytes";
        } else {
            const std::string name = std::string(r.failed) == "in" ? in : std::string(r.failed) == "out" ? out : r.failed;
            EXPECT_EQ(t.status, 255);
            EXPECT_EQ(t.err, no_splash() + name + ": " + error_text(error) + "\n");
        }
    }
    if (!no_device.empty()) GTEST_SKIP() << "the rows into a block device: " << no_device;
}

// Status 0 follows a flush that worked. A flush that the kernel or a
// sandbox lacks (ENOSYS), or refuses on this file (EINVAL, EOPNOTSUPP,
// ESPIPE), is tried as fsync, whose failure is the run's, whatever its
// errno; a flush that failed (EIO) fails the run at once, where fsync could
// answer 0 for the same lost bytes. Only a file that has no flush at all,
// known by its file system (procfs), ends without one: the kernel's own
// answers there, nothing injected.
TEST_F(Faults, FlushWithoutFdatasyncTriesFsync) {
    const std::string in = dir.path("in"), log = dir.path("trace");
    write_file(in, pattern(100000));
    enum into { a_file, a_device, procfs };
    struct row {
        const char* fdatasync_fault;  // nullptr: fdatasync as it is
        const char* fsync_fault;      // nullptr: fsync as it is
        const char* fstatfs_fault;    // nullptr: fstatfs as it is (what the file system is)
        int status;
        int error;
        into to;
        int fsyncs;  // the fsync calls made
    } rows[] = {
        {"error=ENOSYS", nullptr, nullptr, 0, 0, a_file, 1},
        {"error=ENOSYS", "error=ENOSYS", nullptr, 255, ENOSYS, a_file, 1},
        {"error=ENOSYS", "error=EIO", nullptr, 255, EIO, a_file, 1},
        {"error=EINVAL", nullptr, nullptr, 0, 0, a_file, 1},
        {"error=EINVAL", "error=EIO", nullptr, 255, EIO, a_file, 1},
        {"error=EINVAL", "error=EROFS", nullptr, 255, EROFS, a_file, 1},
        {"error=EINVAL", "error=EINVAL", nullptr, 255, EINVAL, a_file, 1},
        {"error=EINVAL", "error=EOPNOTSUPP", nullptr, 255, EOPNOTSUPP, a_file, 1},
        {"error=EOPNOTSUPP", nullptr, nullptr, 0, 0, a_file, 1},
        {"error=EOPNOTSUPP", "error=EOPNOTSUPP", nullptr, 255, EOPNOTSUPP, a_file, 1},
        {"error=ESPIPE", "error=ESPIPE", nullptr, 255, ESPIPE, a_file, 1},
        {"error=EIO", nullptr, nullptr, 255, EIO, a_file, 0},
        {"error=ENOSPC", nullptr, nullptr, 255, ENOSPC, a_file, 0},
        {"error=EOPNOTSUPP", "error=ESPIPE", nullptr, 255, ESPIPE, a_device, 1},
        {"error=EOPNOTSUPP", nullptr, nullptr, 0, 0, a_device, 1},
        {nullptr, nullptr, nullptr, 0, 0, procfs, 1},
        // What the file system is cannot be told: no flush is taken for none.
        {nullptr, nullptr, "error=EPERM", 255, EINVAL, procfs, 1},
    };
    std::unique_ptr<loop_device> device;
    std::string no_device;
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << (r.fdatasync_fault ? r.fdatasync_fault : "fdatasync as it is") << ", "
                                        << (r.fsync_fault != nullptr ? r.fsync_fault : "fsync as it is") << ", "
                                        << (r.to == a_file ? "a file" : r.to == a_device ? "a device" : "procfs"));
        std::string out = dir.path("out");
        if (r.to == a_device) {
            if (!device) device = std::make_unique<loop_device>(dir.path("device"), 1, 1);
            if (!device->why_not().empty()) {
                no_device = device->why_not();
                continue;
            }
            out = device->path();
        }
        if (r.to == procfs) out = "/proc/self/comm";
        tool_run run;
        run.args = {"of=" + out};
        if (r.to == procfs) {
            run.input = "korvane";
        } else {
            run.args.push_back("if=" + in);
        }
        run.wrap = traced({"strace", "-o", log, "-e", "trace=fdatasync,fsync,%fstatfs"});
        for (const auto& [call, fault] : {std::pair{"fdatasync", r.fdatasync_fault}, std::pair{"fsync", r.fsync_fault},
                                          std::pair{"%fstatfs", r.fstatfs_fault}}) {
            if (fault == nullptr) continue;
            run.wrap.push_back("-e");
            run.wrap.push_back(std::string("inject=") + call + ":" + fault);
        }
        if (r.to == a_file) unlink(out.c_str());
        const tool_result t = run_tool(run);
        EXPECT_EQ(t.status, r.status);
        EXPECT_EQ(t.err, no_splash() + (r.status == 0 ? "" : out + ": " + error_text(r.error) + "\n"));
        EXPECT_EQ(count_calls(read_trace(log), {"fsync"}), r.fsyncs);
    }
    if (!no_device.empty()) GTEST_SKIP() << "the rows into a block device: " << no_device;
}

// A close of the output that fails (a network file system reports a write
// it could not make there) fails the run with the output's name: the close
// is the last word on whether the bytes went out. Files the run opened are
// closed; standard output is left open, as it was given. From a file, and
// from standard input, as an update script feeds it.
TEST_F(Faults, FailedCloseOfTheOutputFailsTheRun) {
    const std::string in = dir.path("in"), out = dir.path("out"), log = dir.path("trace");
    const std::string data = pattern(100000);
    write_file(in, data);
    for (bool from_stdin : {false, true}) {
        SCOPED_TRACE(from_stdin ? "from standard input" : "from if=");
        tool_run run;
        run.args = {"of=" + out};
        if (from_stdin) run.input = data;
        else run.args.push_back("if=" + in);
        run.wrap = traced({"strace", "-o", log, "-e", "trace=openat,open,close"});
        run_tool(run);
        int output = -1, nth = 0, closes = 0;
        for (const traced_call& c : read_trace(log)) {
            if ((c.is("openat") || c.is("open")) && c.has("\"" + out + "\"")) output = int(c.result);
            if (!c.is("close")) continue;
            ++closes;
            if (output >= 0 && c.fd == output && nth == 0) nth = closes;
        }
        ASSERT_GT(nth, 0) << "the output " << out << " was never closed";
        run.wrap = traced({"strace", "-o", "/dev/null", "-e", "trace=close", "-e",
                           "inject=close:error=EIO:when=" + std::to_string(nth)});
        unlink(out.c_str());
        const tool_result t = run_tool(run);
        EXPECT_EQ(t.status, 255);
        EXPECT_EQ(t.err, no_splash() + out + ": " + error_text(EIO) + "\n");
    }
}

// A failure in the middle of a block larger than a batch: the moves of it
// before the failure stay written, nothing from past the failure is, and
// the block is not told; a read that fails after part of a block tells
// that part as a short last chunk, as a short read before a failing one
// is. A job of one byte tells every chunk.
TEST_F(Faults, FailureInTheMiddleOfABlock) {
    const std::string in = dir.path("in"), out = dir.path("out");
    const std::string data = pattern(10 << 20);
    write_file(in, data);
    const std::vector<std::string> args = {"bs=4194304", "offset=0,1"};
    struct row {
        const char* what;
        int later;            // splices after the first (a move in): 2 is the second in, 3 the second out
        const char* name;     // what the report names: the input or the output
        std::size_t told;     // bytes told
        std::size_t kept;     // bytes written
    } rows[] = {
        {"the second move in", 2, "in", 1 << 20, 1 << 20},
        {"the second move out", 3, "out", 0, 1 << 20},
        // The second block began in the batch before: only the first is told.
        {"the sixth move out", 11, "out", 4 << 20, 5 << 20},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_mnt();
        splash_screen splash;
        tool_run run;
        run.args = args;
        run.args.insert(run.args.end(), {"if=" + in, "of=" + out});
        const tool_result t = inject(run, out, "splice", "splice(", "error=EIO", r.later);
        EXPECT_EQ(t.status, 255);
        EXPECT_EQ(t.err, (std::string(r.name) == "in" ? in : out) + ": " + error_text(EIO) + "\n");
        EXPECT_TRUE(read_file(out) == data.substr(0, r.kept));  // the moves before the failure
        EXPECT_EQ(last_run(splash.received()), stream_for_prefix(dir, data, r.told, args));
    }
}

TEST_F(Faults, FailedReadsAreNotRetried) {
    const std::string in = dir.path("in"), out = dir.path("out");
    write_file(in, pattern(5000));
    struct row {
        const char* fault;
        int error;
    } rows[] = {
        {"error=EINTR", EINTR},
        {"error=EIO", EIO},
    };
    for (const data_path& path : data_paths) {
        for (const row& r : rows) {
            SCOPED_TRACE(testing::Message() << path.what << ", " << r.fault);
            tool_run run;
            run.args = {"of=" + out, path.bs};
            run.packet_pipes = path.packets;
            if (path.from_pipe) run.input = pattern(5000);
            else run.args.push_back("if=" + in);
            const tool_result t = inject(run, out, path.in_call, path.in_marker, r.fault);
            EXPECT_EQ(t.status, 255);
            EXPECT_EQ(t.err, no_splash() + (path.from_pipe ? "<stdin>" : in) + ": " + error_text(r.error) + "\n");
            EXPECT_EQ(read_file(out), "");
        }
    }
}

// From a pipe into a pipe: a look that the input refuses (EINVAL) turns
// spans off, and the copy goes on block by block, whole; a look or a take
// that fails otherwise is a failed read of the input, and the span it was
// for is not written.
TEST_F(Faults, LookOrTakeFailingIntoAPipe) {
    const std::string data = pattern(300000);
    struct row {
        const char* what;
        const char* call;
        const char* marker;
        const char* fault;
        int status;
    } rows[] = {
        {"the first look refused", "tee", "tee(0, ", "error=EINVAL", 0},
        {"the first look failing", "tee", "tee(0, ", "error=EIO", 255},
        {"the first take failing", "splice", "splice(0, ", "error=EIO", 255},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tool_run run;
        run.args = {"bs=4096"};
        run.input = data;
        const tool_result t = inject(run, dir.path("unused"), r.call, r.marker, r.fault);
        EXPECT_EQ(t.status, r.status);
        if (r.status == 0) {
            EXPECT_EQ(t.err, no_splash());
            EXPECT_TRUE(t.out == data) << t.out.size() << " bytes";
        } else {
            EXPECT_EQ(t.err, no_splash() + "<stdin>: " + error_text(EIO) + "\n");
            EXPECT_EQ(t.out, "");
        }
    }
}

// The first look at an input pipe is the question whether a writer has it
// (a tee that does not wait). A sandbox that refuses it (EPERM), or an input
// that does (EINVAL), leaves that untold: the input is then read block by
// block, as a plain read ends, never polled for a writer that may never
// come. A FIFO opened without waiting for a writer, none come since, ends
// at once as GNU dd's read of it does; plain bytes are all copied.
TEST_F(Faults, NoLookAtTheWriterReadsBlocks) {
    const std::string fifo = dir.path("fifo"), out = dir.path("out"), log = dir.path("trace");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    fcntl(reader, F_SETFL, 0);
    const std::string data = pattern(300000);
    struct row {
        const char* what;
        bool from_fifo;  // else `data` through a pipe whose writer goes at the end
        const char* fault;
    } rows[] = {
        {"a FIFO without a writer, the look refused by a sandbox", true, "EPERM"},
        {"a FIFO without a writer, the look refused by the input", true, "EINVAL"},
        {"a pipe of plain bytes, the look refused by a sandbox", false, "EPERM"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tool_run run;
        run.args = {"bs=4096", "of=" + out};
        run.timeout_s = 5;
        if (r.from_fifo) run.stdin_fd = reader;
        else run.input = data;
        const int first = nth_call(run, "tee", "SPLICE_F_NONBLOCK", log);
        ASSERT_GT(first, 0) << "no question whether a writer is there";
        run.wrap = traced({"strace", "-o", log, "-e", "trace=read,splice,tee,poll,ppoll", "-e",
                           std::string("inject=tee:error=") + r.fault + ":when=" + std::to_string(first)});
        unlink(out.c_str());
        const tool_result t = run_tool(run);
        EXPECT_FALSE(t.timed_out);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, no_splash());
        EXPECT_TRUE(read_file(out) == (r.from_fifo ? "" : data));
        int polls = 0, moves = 0, reads = 0;
        for (const traced_call& c : read_trace(log)) {
            polls += c.is("poll") || c.is("ppoll");
            moves += c.is("splice") && c.fd == 0;
            reads += c.is("read") && c.fd == 0;
        }
        EXPECT_EQ(polls, 0) << read_file(log);
        EXPECT_EQ(moves, 0) << read_file(log);
        EXPECT_GT(reads, 0) << read_file(log);
    }
    close(reader);
}

// What /proc/<pid>/exe names: the program the process runs.
std::string program_of(pid_t pid) {
    char target[512] = {};
    return readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1) > 0 ? target : "";
}

// The process that `tracer` (strace) runs, once it runs the tool (it has
// left strace's program); -1 where none does within 5 s.
pid_t traced_child(pid_t tracer) {
    const std::string children = "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
    for (int i = 0; i < 5000; ++i, usleep(1000)) {
        try {
            const std::string list = read_file(children);
            const pid_t pid = list.empty() ? -1 : pid_t(std::stol(list));
            if (pid > 0 && program_of(pid) != program_of(tracer)) return pid;
        } catch (const std::exception&) {
            return -1;  // it has ended
        }
    }
    return -1;
}

// A producer may enlarge its pipe once the tool has looked at it (the two
// start together): a batch or a span sized from the pipe at the start must
// not stop inside what it now holds, where a read of `bs` goes on. The
// tool's pipes are held to their own 64 KiB (its first F_SETPIPE_SZ is
// refused), and it is stopped while the producer enlarges its pipe to a
// MiB and fills it, so that it finds all of it there: 64 KiB and more of
// plain bytes, whose chunks run straight through the 64 KiB mark, or 64
// KiB of plain bytes and a packet, which one read takes the start of with
// the bytes before it. Into a file (batches) and into a pipe (spans).
TEST_F(Faults, ProducerEnlargesItsPipeAfterTheStart) {
    const std::size_t bs = 3000, room = 65536;
    struct row {
        const char* what;
        std::size_t plain, packet;
    } rows[] = {
        {"plain bytes", room + 10000, 0},
        {"plain bytes, then a packet", room, 4096},
    };
    const std::string out = dir.path("out");
    for (const row& r : rows) {
        for (bool into_pipe : {false, true}) {
            SCOPED_TRACE(testing::Message() << r.what << (into_pipe ? ", into a pipe" : ", into a file"));
            fresh_mnt();
            const std::string data = pattern(r.plain + r.packet);
            // Reads of 3000: whole blocks to the packet, then one read of the
            // plain bytes left and the start of the packet (the rest of it dropped).
            const std::size_t taken = r.packet == 0 ? data.size() : (r.plain / bs + 1) * bs;
            splash_screen splash;
            int feed[2] = {-1, -1};
            bool enlarged = true;
            tool_run run;
            run.args = {"bs=" + std::to_string(bs), "offset=0," + std::to_string(data.size())};
            if (!into_pipe) run.args.push_back("of=" + out);
            run.while_running = [&](pid_t tracer, int) {
                // The tool itself, once it waits on its input.
                const pid_t pid = traced_child(tracer);
                wait_for_input(pid, feed[1]);
                kill(pid, SIGSTOP);
                enlarged = enlarged && fcntl(feed[1], F_SETPIPE_SZ, 1 << 20) >= 1 << 20;
                (void)!write(feed[1], data.data(), r.plain);
                if (r.packet > 0 && fcntl(feed[1], F_SETFL, O_DIRECT) == 0)
                    (void)!write(feed[1], data.data() + r.plain, r.packet);
                close(feed[1]);
                kill(pid, SIGCONT);
            };
            // Once to find the tool's first F_SETPIPE_SZ, once with it refused.
            // A 32-bit program's call is fcntl64, on a 32-bit kernel or a 64-bit
            // one that runs it; under an emulator, the host's.
            const std::string fcntl_call = tool_is_32_bit() && !tool_is_emulated() ? "fcntl64" : "fcntl";
            tool_result t;
            for (int pass = 0; pass < 2; ++pass) {
                ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
                run.stdin_fd = feed[0];
                if (pass == 0) {
                    const int first = nth_call(run, fcntl_call, "F_SETPIPE_SZ", dir.path("trace"));
                    ASSERT_GT(first, 0);
                    run.wrap = traced({"strace", "-o", "/dev/null", "-e", "trace=" + fcntl_call, "-e",
                                       "inject=" + fcntl_call + ":error=EPERM:when=" + std::to_string(first)});
                } else {
                    unlink(out.c_str());
                    splash.received();
                    t = run_tool(run);
                }
                close(feed[0]);
            }
            if (!enlarged) GTEST_SKIP() << "no input pipe of a MiB here (fs.pipe-max-size)";
            const std::string got = into_pipe ? t.out : read_file(out);
            EXPECT_EQ(t.status, 0);
            EXPECT_EQ(t.err, "");
            EXPECT_TRUE(got == data.substr(0, taken)) << got.size() << " bytes where reads take " << taken;
            EXPECT_EQ(splash.received(), stream_for_pieces({taken}, bs, 0, std::int64_t(data.size())));
        }
    }
}

// EINVAL is a refused batch only where a batch was asked for: a plain read
// that answers it is a failed read like any other, reported at once, never
// read again. Each row checks that its route is taken: block by block from
// a procfs file that refuses reads of 3 bytes (no move, no look, one read
// of the input), and spans from a file into a pipe (one read of a span).
TEST_F(Faults, InvalidReadIsAFailedRead) {
    const std::string in = dir.path("in"), log = dir.path("route");
    write_file(in, pattern(5000));
    struct row {
        const char* what;
        std::vector<std::string> args;
        bool injected;      // EINVAL injected into the first read of standard input
        const char* name;   // what the report names
        const char* read;   // what the one read of the input asks for, as the trace shows it
    } rows[] = {
        {"blocks", {"if=/proc/self/pagemap", "bs=3", "of=/dev/null"}, false, "/proc/self/pagemap",
         ", 3)"},
        {"spans", {"bs=1000"}, true, "<stdin>", ", 131000)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tool_run run;
        run.args = r.args;
        run.timeout_s = 5;
        if (r.injected) run.stdin_fd = open(in.c_str(), O_RDONLY);
        run.wrap = traced({"strace", "-o", log, "-e", "trace=read,splice,tee"});
        if (r.injected) {
            run.wrap.push_back("-e");
            run.wrap.push_back("inject=read:error=EINVAL:when=" +
                               std::to_string(nth_call(run, "read", "read(0, ", dir.path("trace"))));
        }
        const tool_result t = run_tool(run);
        if (run.stdin_fd >= 0) close(run.stdin_fd);
        EXPECT_FALSE(t.timed_out);
        EXPECT_EQ(t.status, 255);
        EXPECT_EQ(t.err, no_splash() + r.name + ": " + error_text(EINVAL) + "\n");
        EXPECT_EQ(t.out, "");
        const std::vector<traced_call> trace = read_trace(log);
        EXPECT_EQ(count_calls(trace, {"splice", "tee"}), 0) << read_file(log);
        std::size_t refused = 0;
        for (const traced_call& call : trace) refused += call.is("read") && call.has(r.read) && call.error == "EINVAL";
        EXPECT_EQ(refused, 1u) << read_file(log);
    }
}

// A window handed to the device fails in the middle of a copy of several
// windows: the run fails with the output's name, and no message announces
// the batch whose window call failed. A file system turned read-only is a
// failure like any other.
TEST_F(Faults, WindowCallFailingMidCopy) {
    const std::string in = dir.path("in"), out = dir.path("out");
    const std::size_t batch = 1 << 20;
    const std::string data = pattern(24 << 20);
    write_file(in, data);
    const std::vector<std::string> args = {"bs=4096", "offset=0," + std::to_string(data.size())};
    struct row {
        const char* fault;
        int error;
    } rows[] = {
        {"error=EIO", EIO},
        {"error=EROFS", EROFS},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.fault);
        fresh_mnt();
        splash_screen splash;
        tool_run run;
        run.args = args;
        run.args.insert(run.args.end(), {"if=" + in, "of=" + out});
        const tool_result t = inject(run, out, window_call().name, window_call().name + "(", r.fault, 1);
        EXPECT_EQ(t.status, 255);
        EXPECT_EQ(t.err, out + ": " + error_text(r.error) + "\n");
        const std::string kept = read_file(out);
        ASSERT_GT(kept.size(), batch);
        EXPECT_LT(kept.size(), data.size());
        EXPECT_EQ(kept.size() % batch, 0u);
        EXPECT_TRUE(kept == data.substr(0, kept.size()));
        EXPECT_EQ(last_run(splash.received()), stream_for_prefix(dir, data, kept.size() - batch, args));
    }
}

}  // namespace
