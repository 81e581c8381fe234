// SPDX-License-Identifier: MIT
// Faults a boot-time copy must survive without losing data, hanging or
// hiding a failure: injected system-call errors, full disks, memory limits,
// closed standard descriptors, stop signals, and memory checking.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <sys/sysmacros.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "tool.h"

namespace {

// Which call of `syscall` (1-based, as strace's when= counts) is the first one
// whose trace line contains `marker`: found by tracing the same run once.
int nth_call(tool_run run, const std::string& syscall, const std::string& marker,
             const std::string& log) {
    run.wrap = traced({"strace", "-o", log, "-e", "trace=" + syscall});
    run_tool(run);
    const std::string trace = read_file(log);
    int n = 0;
    for (std::size_t at = 0; at < trace.size();) {
        std::size_t eol = trace.find('\n', at);
        if (eol == std::string::npos) eol = trace.size();
        const std::string line = trace.substr(at, eol - at);
        at = eol + 1;
        if (line.rfind(syscall + "(", 0) != 0) continue;
        ++n;
        if (line.find(marker) != std::string::npos) return n;
    }
    return -1;
}

// The lines of strace's `trace` that name the splash path, quoted whole:
// qemu-user may look it up under its own prefix first, which is not ours.
std::vector<std::string> splash_path_lines(const std::string& trace) {
    std::vector<std::string> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);)
        if (line.find(std::string("\"") + splash_path + "\"") != std::string::npos) lines.push_back(line);
    return lines;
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
    const std::size_t start = stream.rfind(std::string("PROGRESS 0\0", 11));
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
        SetUp();
        splash_fifo splash;
        splash.open_reader();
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
        SetUp();
        splash_fifo splash;
        splash.open_reader();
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
        SetUp();
        splash_fifo splash;
        splash.open_reader();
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
// Where a move or a look is refused so at its first use, the copy goes on
// with reads and writes, every byte there, status 0; the same answer once
// that call has worked is a failure like any other. Files, pipes on either
// side (standard output: a pipe the test reads as the tool writes).
TEST_F(Faults, MovesRefusedByASandboxFallBack) {
    const std::string in = dir.path("in"), out = dir.path("out");
    const std::string data = pattern(3 << 20);
    write_file(in, data);
    struct row {
        const char* what;
        bool from_pipe, into_pipe;
        const char* call;
        const char* marker;
        const char* error;
        int later;
        const char* failed;  // what the report names; nullptr: status 0
    } rows[] = {
        {"a file into a file, the first move", false, false, "splice", "splice(", "EPERM", 0, nullptr},
        {"a file into a file, the first move", false, false, "splice", "splice(", "ENOSYS", 0, nullptr},
        {"a pipe into a file, the first move", true, false, "splice", "splice(0, ", "EPERM", 0, nullptr},
        {"a pipe into a pipe, the first take", true, true, "splice", "splice(0, ", "ENOSYS", 0, nullptr},
        {"a pipe into a pipe, the first look", true, true, "tee", "tee(0, ", "EPERM", 0, nullptr},
        {"a file into a file, the second move in", false, false, "splice", "splice(", "EPERM", 2, "in"},
        {"a pipe into a pipe, the second look", true, true, "tee", "tee(0, ", "EPERM", 2, "<stdin>"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.what << ", " << r.error);
        tool_run run;
        run.args = {"bs=4096"};
        if (r.from_pipe) run.input = data;
        else run.args.push_back("if=" + in);
        if (!r.into_pipe) run.args.push_back("of=" + out);
        const tool_result t = inject(run, out, r.call, r.marker, std::string("error=") + r.error, r.later);
        const std::string written = r.into_pipe ? t.out : read_file(out);
        const int error = std::string(r.error) == "EPERM" ? EPERM : ENOSYS;
        if (r.failed == nullptr) {
            EXPECT_EQ(t.status, 0);
            EXPECT_EQ(t.err, no_splash());
            EXPECT_TRUE(written == data) << written.size() << " bytes";
        } else {
            const std::string name = std::string(r.failed) == "in" ? in : r.failed;
            EXPECT_EQ(t.status, 255);
            EXPECT_EQ(t.err, no_splash() + name + ": " + error_text(error) + "\n");
        }
    }
}

// A flush that the kernel or a sandbox lacks (ENOSYS) is tried as fsync
// before the run concludes there is no flush here: status 0 only once one
// of them has flushed, or neither exists.
TEST_F(Faults, FlushWithoutFdatasyncTriesFsync) {
    const std::string in = dir.path("in"), out = dir.path("out"), log = dir.path("trace");
    write_file(in, pattern(100000));
    struct row {
        const char* fsync_fault;  // nullptr: fsync as it is
        int status;
        int error;
    } rows[] = {
        {nullptr, 0, 0},
        {"error=ENOSYS", 0, 0},
        {"error=EIO", 255, EIO},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.fsync_fault != nullptr ? r.fsync_fault : "fsync works");
        tool_run run;
        run.args = {"if=" + in, "of=" + out};
        run.wrap = traced({"strace", "-o", log, "-e", "trace=fdatasync,fsync", "-e", "inject=fdatasync:error=ENOSYS"});
        if (r.fsync_fault != nullptr) {
            run.wrap.push_back("-e");
            run.wrap.push_back(std::string("inject=fsync:") + r.fsync_fault);
        }
        unlink(out.c_str());
        const tool_result t = run_tool(run);
        EXPECT_EQ(t.status, r.status);
        EXPECT_EQ(t.err, no_splash() + (r.status == 0 ? "" : out + ": " + error_text(r.error) + "\n"));
        EXPECT_EQ(calls_in(read_file(log), {"fsync("}), 1);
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
        SetUp();
        splash_fifo splash;
        splash.open_reader();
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

// A failure is reported with its own text whatever the splash screen does.
// Its reader has gone here (once the tool had the FIFO open and, the FIFO
// being full, waited to send its first message), so each message fails with
// "Broken pipe"; the failing read or write tells a block before the report.
TEST_F(Faults, FailureKeepsItsTextWhenTheReaderIsGone) {
    const std::string in = dir.path("in"), small = dir.path("small"), log = dir.path("trace");
    const std::string data = pattern(3 << 20);
    write_file(in, data);
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1536k"), 0) << std::strerror(errno);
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
        SetUp();
        splash_fifo splash;
        splash.open_reader();
        const int writer = open(splash_path, O_WRONLY | O_NONBLOCK);
        ASSERT_GE(writer, 0);
        while (write(writer, "PROGRESS 1", 11) == 11) {
        }
        close(writer);
        tool_run run;
        run.args = {"if=" + in, "of=" + r.out, r.bs};
        run.wrap = traced({"strace", "-o", log, "-e", "trace=open,openat,splice"});
        if (r.fault != nullptr) run.wrap.insert(run.wrap.end(), {"-e", r.fault});
        run.while_running = [&](pid_t, int) {
            // Quoted whole: qemu-user looks under its own prefix first.
            const std::string opened = std::string("\"") + splash_path + "\", O_WRONLY";
            for (int i = 0; i < 10000; ++i, usleep(1000)) {
                if (access(log.c_str(), F_OK) != 0) continue;
                const std::string trace = read_file(log);
                const std::size_t at = trace.find(opened);
                const std::size_t eol = at == std::string::npos ? at : trace.find('\n', at);
                if (eol != std::string::npos && trace.substr(at, eol - at).find("= -1") == std::string::npos) break;
            }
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
    umount2(small.c_str(), MNT_DETACH);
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
            SetUp();
            const std::string data = pattern(r.plain + r.packet);
            // Reads of 3000: whole blocks to the packet, then one read of the
            // plain bytes left and the start of the packet (the rest of it dropped).
            const std::size_t taken = r.packet == 0 ? data.size() : (r.plain / bs + 1) * bs;
            splash_fifo splash;
            splash.open_reader();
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
            // A 32-bit kernel's call is fcntl64; under an emulator, the host's.
            const std::string fcntl_call = sizeof(long) == 4 && !tool_is_emulated() ? "fcntl64" : "fcntl";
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
        const std::string trace = read_file(log);
        EXPECT_EQ(calls_in(trace, {"splice(", "tee("}), 0) << trace;
        std::size_t refused = 0;
        std::istringstream lines(trace);
        for (std::string line; std::getline(lines, line);)
            refused += line.rfind("read(", 0) == 0 && line.find(r.read) != std::string::npos &&
                       line.find("= -1 EINVAL") != std::string::npos;
        EXPECT_EQ(refused, 1u) << trace;
    }
}

// Whatever sits at the splash path is looked at once, and opened only when
// it is a FIFO: an open alone can act on a device (a watchdog, a serial line,
// a new terminal).
TEST_F(Faults, SplashPathIsLookedAtBeforeItIsOpened) {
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
        SetUp();
        mkdir(splash_dir, 0755);
        r.make();
        tool_run run;
        run.args = {"of=" + dir.path("out")};
        run.input = "data";
        run.wrap = traced({"strace", "-f", "-o", log, "-e", "trace=%file"});
        const tool_result t = run_tool(run);
        EXPECT_EQ(t.status, 0);
        const std::string trace = read_file(log);
        // The path whole, in quotes: qemu-user may look it up under its own
        // prefix first ("/etc/qemu-binfmt/<cpu>/mnt/..."), which is not ours.
        const std::string quoted = std::string("\"") + splash_path + "\"";
        std::size_t uses = 0;
        for (std::size_t at = 0; (at = trace.find(quoted, at)) != std::string::npos; ++at) ++uses;
        EXPECT_EQ(uses, 1u) << trace;  // one look
        for (const char* open_call : {"open(\"", "openat(AT_FDCWD, \""}) {
            EXPECT_EQ(trace.find(std::string(open_call) + splash_path), std::string::npos) << trace;
        }
        unlink(splash_path);
        rmdir(splash_path);
    }
}

// A FIFO without a reader is tried again every few milliseconds for the 2 s
// the splash screen has to open it: a screen that comes late gets its
// first message at once, not a second later, and the wait is never a busy
// loop. (A busy machine only makes the tries fewer.)
TEST_F(Faults, FifoWithoutAReaderIsTriedEveryFewMilliseconds) {
    const std::string log = dir.path("trace");
    mkdir(splash_dir, 0755);
    ASSERT_EQ(mkfifo(splash_path, 0600), 0);
    tool_run run;
    run.input = "data";
    run.args = {"offset=0,4", "bs=2"};
    run.wrap = traced({"strace", "-o", log, "-e", "trace=open,openat"});
    const tool_result t = run_tool(run);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out, "data");
    EXPECT_EQ(t.err, no_reader());
    const int tries = int(splash_path_lines(read_file(log)).size());
    EXPECT_GE(tries, 10);
    EXPECT_LE(tries, 2000 / 5 + 1);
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
        SetUp();
        splash_fifo splash;
        splash.open_reader();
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

// strace in front of the tool that holds the splash path's first look (the
// first call of its kind whose trace names the path) for `delay_us` once it
// has returned, logging to `held`; "(DELAYED)" there says the hold has
// begun. A first traced run of `run`, logged to `log`, finds the call.
// Empty where it finds none.
std::vector<std::string> held_look(tool_run run, const std::string& log, const std::string& held, long delay_us) {
    run.wrap = traced({"strace", "-o", log, "-e", "trace=%%stat"});
    run_tool(run);
    const std::string trace = read_file(log);
    const std::size_t at = trace.find(splash_path);
    if (at == std::string::npos) return {};
    const std::size_t line = trace.rfind('\n', at) + 1;
    const std::string call = trace.substr(line, trace.find('(', line) - line);
    int nth = 0;
    for (std::size_t p = 0; (p = trace.find(call + "(", p)) != std::string::npos && p <= line; ++p)
        if (p == 0 || trace[p - 1] == '\n') ++nth;
    return traced({"strace", "-o", held, "-e", "trace=" + call, "-e",
                   "inject=" + call + ":delay_exit=" + std::to_string(delay_us) + ":when=" + std::to_string(nth)});
}

// Returns once strace's log `held` says the look is held.
void wait_for_hold(const std::string& held) {
    for (int i = 0; i < 10000; ++i, usleep(1000))
        if (access(held.c_str(), F_OK) == 0 && read_file(held).find("(DELAYED)") != std::string::npos) return;
}

// The path may change while the tool waits for a reader: it is looked at
// before every try, so a regular file put there is never written. Between
// the look and the open (held there by a delayed return), a swap is caught
// by what was opened: reported, and nothing is written anywhere.
TEST_F(Faults, SplashPathChangingUnderTheTool) {
    const std::string log = dir.path("trace"), other = std::string(splash_dir) + "/other";
    // A regular file replaces a FIFO without a reader.
    {
        mkdir(splash_dir, 0755);
        ASSERT_EQ(mkfifo(splash_path, 0600), 0);
        tool_run run;
        run.input = "data";
        run.args = {"offset=0,4", "bs=2"};
        run.wrap = traced({"strace", "-o", log, "-e", "trace=open,openat,%%stat"});
        // Once the tool has tried the FIFO (strace's log shows it), a file is
        // written beside it and renamed over it: the path is never empty.
        run.while_running = [&](pid_t, int) {
            const std::string beside = std::string(splash_dir) + "/file";
            for (int i = 0; i < 300; ++i) {
                struct stat st{};
                if (stat(log.c_str(), &st) == 0 && read_file(log).find("ENXIO") != std::string::npos) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            write_file(beside, "not a fifo");
            rename(beside.c_str(), splash_path);
        };
        const tool_result t = run_tool(run);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "Opening Korvane communication: " + error_text(ENODEV) + "\n");
        EXPECT_EQ(read_file(splash_path), "not a fifo");
        // The opens found no reader, but for at most one: a rename that
        // lands between a look that found the FIFO and the open is opened
        // once, found not to be what was looked at, and closed unwritten.
        // The file was looked at once, and the wait ended there.
        int tries = 0, opened = 0, files_seen = 0;
        for (const std::string& line : splash_path_lines(read_file(log))) {
            if (line.rfind("open", 0) == 0) {
                if (line.find("= -1 ENXIO") == std::string::npos) ++opened;
                ++tries;
            } else if (line.find("S_IFREG") != std::string::npos) {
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
        SetUp();
        splash_fifo first;
        first.open_reader();
        ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);
        const int second = open(other.c_str(), O_RDONLY | O_NONBLOCK);
        tool_run run;
        run.input = "data";
        run.args = {"offset=0,4", "bs=2"};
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
        EXPECT_EQ(t.err, "Opening Korvane communication: " + error_text(ENODEV) + "\n");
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
TEST_F(Faults, FifoSwappedInBetweenTheLookAndTheOpen) {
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
        SetUp();
        splash_fifo first;
        first.open_reader();
        struct stat ours{}, theirs{};
        ASSERT_EQ(stat(splash_path, &ours), 0);
        std::string swapped = std::string(splash_dir) + "/other";
        if (r.elsewhere) {
            mkdir(other.c_str(), 0755);
            ASSERT_EQ(mount("tmpfs", other.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
            // Inode numbers count up on each tmpfs: make FIFOs until one has the splash FIFO's.
            for (int i = 0; theirs.st_ino < ours.st_ino && i < 100000; ++i) {
                swapped = other + "/fifo" + std::to_string(i);
                ASSERT_EQ(mkfifo(swapped.c_str(), 0600), 0);
                ASSERT_EQ(stat(swapped.c_str(), &theirs), 0);
            }
            if (theirs.st_ino != ours.st_ino) {
                umount2(other.c_str(), MNT_DETACH);
                GTEST_SKIP() << "no FIFO with inode number " << ours.st_ino << " here";
            }
        } else {
            ASSERT_EQ(mkfifo(swapped.c_str(), 0600), 0);
        }
        const int second = open(swapped.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(second, 0);
        int feed[2];
        ASSERT_EQ(pipe(feed), 0);
        tool_run run;
        run.input = "data";
        run.args = {"offset=0,4", "bs=2"};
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
        if (r.elsewhere) {
            umount2(splash_path, MNT_DETACH);
            umount2(other.c_str(), MNT_DETACH);
        }
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.out, "data");
        EXPECT_EQ(first.received(), "");
        if (r.hold_us > 1000000) {
            EXPECT_EQ(t.err, "Opening Korvane communication: " + error_text(ENODEV) + "\n");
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
TEST_F(EndToEnd, SplashFifoThatMayNotBeOpened) {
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
    EXPECT_EQ(t.err, "Opening Korvane communication: " + error_text(EACCES) + "\n");
    close(reader);
}

// A disk that fills up part-way, in batches from a file or from a pipe that
// holds the whole input at once: what fitted stays, the chunks wholly
// written are announced as block-by-block copying would (a job of one byte
// sends a message after every chunk, so the stream shows each one), and the
// failure is reported.
TEST_F(EndToEnd, NoSpaceLeftPartWay) {
    const std::string small = dir.path("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    const std::string out = small + "/out", in = dir.path("in"), data = pattern(256 * 1024);
    write_file(in, data);
    const std::string job = "offset=0,1";
    for (bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "file" : "pipe");
        SetUp();
        unlink(out.c_str());
        splash_fifo splash;
        splash.open_reader();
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

TEST_F(EndToEnd, AllocationFailureUnderAMemoryLimit) {
    if (tool_is_emulated() || sanitized) GTEST_SKIP() << "the limit would stop the runtime first";
    tool_run run;
    run.args = {"bs=1500000000", "of=" + dir.path("never")};
    run.shell_prefix = "ulimit -v 200000;";
    const tool_result t = run_tool(run);
    EXPECT_EQ(t.status, 255);
    EXPECT_EQ(t.err, "Cannot allocate memory\n");
    EXPECT_NE(access(dir.path("never").c_str(), F_OK), 0);  // nothing opened after it
}

// A test killed at any moment (a hang past CTest's timeout) takes the tools
// it started with it, under strace too, which would otherwise let its tracee
// go on alone. The stand-in test here runs a tool that waits for input that
// never comes, and is killed while the tool runs.
TEST_F(EndToEnd, KilledTestLeavesNothingRunning) {
    for (const bool wrapped : {false, true}) {
        if (wrapped && !have("strace")) GTEST_SKIP() << "needs strace";
        SCOPED_TRACE(wrapped ? "under strace" : "alone");
        int told[2], feed[2];
        ASSERT_EQ(pipe(told), 0);
        ASSERT_EQ(pipe(feed), 0);
    const pid_t test = fork_tied();
        if (test == 0) {
            close(told[0]);
            tool_run run;
            run.stdin_fd = feed[0];
            run.args = {"of=/dev/null"};
            if (wrapped) run.wrap = traced({"strace", "-o", "/dev/null"});
            run.while_running = [&](pid_t pid, int) {
                // The tool, or strace's child once it runs the tool (strace
                // starts others of its own first, to try the kernel's tracing;
                // setpriv may come between).
                pid_t tool = wrapped ? 0 : pid;
                auto read_proc = [](const std::string& path) {
                    try {
                        return read_file("/proc/" + path);
                    } catch (const std::exception&) {
                        return std::string();  // gone meanwhile
                    }
                };
                const std::string children = std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
                for (int i = 0; tool == 0 && i < 10000; ++i, usleep(1000)) {
                    std::istringstream pids(read_proc(children));
                    for (pid_t child; tool == 0 && pids >> child;) {
                        const std::string argv = read_proc(std::to_string(child) + "/cmdline");
                        const bool started = argv.rfind("strace", 0) != 0 && argv.rfind("setpriv", 0) != 0;
                        if (started && argv.find(tool_path()) != std::string::npos) tool = child;
                    }
                }
                (void)!write(told[1], &tool, sizeof tool);
                pause();
            };
            run_tool(run);
            _exit(0);
        }
        close(told[1]);
        close(feed[0]);
        pid_t tool = 0;
        const bool got = read(told[0], &tool, sizeof tool) == ssize_t(sizeof tool) && tool > 0;
        close(told[0]);
        kill(test, SIGKILL);
        waitpid(test, nullptr, 0);
        ASSERT_TRUE(got);
        // Gone at once where it dies with the test, never where it does not.
        char state = process_state(tool);
        for (int i = 0; i < 10000 && state != '?' && state != 'Z'; ++i) {
            usleep(1000);
            state = process_state(tool);
        }
        EXPECT_TRUE(state == '?' || state == 'Z') << "tool " << tool << " still running: " << state;
        if (state != '?' && state != 'Z') kill(tool, SIGKILL);
        close(feed[1]);
    }
}

// A file opened while 0, 1 or 2 is closed must not take that number: an error
// message or the data would otherwise land in the wrong file.
TEST_F(EndToEnd, ClosedStandardDescriptors) {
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
TEST_F(EndToEnd, NoDescriptorLeftToMoveTheBatchPipe) {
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
TEST_F(EndToEnd, NoDescriptorLeftAtAll) {
    // A sanitizer's runtime opens descriptors of its own before the tool runs.
    if (sanitized) GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own";
    const std::string in = dir.path("in");
    write_file(in, "data");
    splash_fifo splash;
    splash.open_reader();
    tool_run run;
    run.args = {"if=" + in, "of=" + dir.path("out")};
    run.closed = {0};
    run.shell_prefix = "ulimit -n 3;";
    const tool_result t = run_tool(run);
    EXPECT_EQ(t.status, 255);
    EXPECT_EQ(t.err, "Opening Korvane communication: " + error_text(EMFILE) + "\n" + in + ": " +
                         error_text(EMFILE) + "\n");
    EXPECT_EQ(splash.received(), "");
}

// Neither the FIFO nor the batch pipe may take the number of a closed
// standard stream: failure text or data would go to the splash screen.
TEST_F(EndToEnd, ClosedStandardStreamsNeverFeedTheSplashScreen) {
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
        SetUp();
        splash_fifo splash;
        splash.open_reader();
        tool_run run;
        run.args = r.args;
        run.args.push_back("offset=0,10");
        run.closed = r.closed;
        EXPECT_EQ(run_tool(run).status, 255);
        EXPECT_EQ(splash.received(), stream_of({0}));
    }
}

// One counter of /proc/<pid>/io: completed write calls, bytes they wrote.
long long io_counter(pid_t pid, const std::string& name) {
    const std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
    const std::size_t at = io.find(name + ": ");
    return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + name.size() + 2);
}

// A stop and continue while a big chunk is going into a full pipe makes the
// kernel return a short write; the tool carries on and every byte arrives.
// The pipe holds exactly 64 KiB, and nothing drains it until the tool is
// continued: the write call that completes meanwhile wrote just those. The
// pipe is in packet mode, so that the block goes through the buffer and one
// write (in 4 KiB packets, which the reader takes whole).
TEST_F(EndToEnd, ShortWriteThenContinue) {
    const std::string in = dir.path("in");
    const std::string data = pattern(1 << 20);
    write_file(in, data);
    tool_run run;
    run.args = {"if=" + in, "bs=1048576"};
    run.stdout_pipe_size = 65536;
    run.packet_pipes = true;
    long long calls = -1, bytes = -1;
    run.while_running = [&](pid_t pid, int out) {
        // Wait until the pipe is full, i.e. the tool sits inside its one write.
        for (int queued = 0, i = 0; queued < 65536 && i < 2000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ioctl(out, FIONREAD, &queued);
        }
        const long long calls_before = io_counter(pid, "syscw");
        const long long bytes_before = io_counter(pid, "wchar");
        int status = 0;
        kill(pid, SIGSTOP);
        waitpid(pid, &status, WUNTRACED);
        kill(pid, SIGCONT);
        // The short write returns, and the next write waits on the full pipe.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        calls = io_counter(pid, "syscw") - calls_before;
        bytes = io_counter(pid, "wchar") - bytes_before;
    };
    const tool_result t = run_tool(run);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bytes, 65536);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out.size(), data.size());
    EXPECT_TRUE(t.out == data);
}

// Memory checking of the real binary on a success and on failures, and on
// the way through the buffer that outputs refusing batches take, over
// several batches.
TEST_F(EndToEnd, CleanUnderValgrind) {
    // Memcheck cannot follow a static C library's allocator: it needs the dynamic tool.
    if (tool_is_emulated() || sanitized || tool_is_static() || !have("valgrind")) {
        GTEST_SKIP() << "needs the native, dynamically linked tool and valgrind";
    }
    const std::string in = dir.path("in"), big = dir.path("big"), appended = dir.path("appended");
    write_file(in, pattern(10000));
    const std::string batches = pattern((2 << 20) + 3000);
    write_file(big, batches);
    write_file(appended, "");
    const int appending = open(appended.c_str(), O_WRONLY | O_APPEND);
    int terminal = -1, tty = -1;
    ASSERT_TRUE(open_terminal(terminal, tty, O_WRONLY));
    std::thread drain([terminal] {  // until the terminal's other side closes
        char chunk[65536];
        while (read(terminal, chunk, sizeof chunk) > 0) {}
    });
    splash_fifo splash;
    splash.open_reader();
    struct row {
        const char* what;
        std::vector<std::string> args;
        int status;
        int out;            // standard output, when not a pipe (-1)
        std::string input;  // on a pipe
    } rows[] = {
        {"a copy", {"if=" + in, "of=" + dir.path("out"), "bs=999"}, 0, -1, ""},
        {"bs=0", {"if=" + in, "bs=0", "of=" + dir.path("out2")}, 0, -1, ""},
        {"a missing input", {"if=" + dir.path("missing")}, 255, -1, ""},
        {"offset without a total", {"offset=7"}, 0, -1, ""},
        {"a file to an appending output", {"if=" + big, "bs=512"}, 0, appending, ""},
        {"a pipe to an appending output", {"bs=3000"}, 0, appending, batches},
        {"a file to a terminal", {"if=" + big, "bs=4096"}, 0, tty, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tool_run run;
        run.args = r.args;
        run.stdout_fd = r.out;
        run.input = r.input;
        run.wrap = {"valgrind", "-q", "--vgdb=no", "--error-exitcode=99", "--leak-check=full", "--errors-for-leak-kinds=definite"};
        run.timeout_s = 60;
        const tool_result t = run_tool(run);
        EXPECT_EQ(t.status, r.status) << t.err;
    }
    close(tty);
    drain.join();
    close(terminal);
    close(appending);
    EXPECT_TRUE(read_file(appended) == batches + batches);
}

}  // namespace
