// SPDX-License-Identifier: MIT
// Runs the built korvane-dd (or GNU dd in its place) as a child process,
// captures what it leaves behind, and waits for the states it passes through;
// the fixtures and the splash screen's side are in fixtures.h and splash.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <sys/types.h>
#include <vector>

#include "fixtures.h"
#include "splash.h"
#include "trace.h"

struct tool_run {
    std::vector<std::string> args;
    std::string program;            // another program (GNU dd) run in the tool's place, from the PATH
    std::string input;              // fed through a pipe on standard input
    int stdin_fd = -1;              // >= 0: this descriptor is standard input instead
    int stdout_fd = -1;             // >= 0: this descriptor is standard output instead
    int stderr_fd = -1;             // >= 0: this descriptor is standard error instead
    std::vector<int> closed;        // standard descriptors closed when the tool starts
    std::vector<std::string> wrap;  // a command run in front of the tool (strace, ...)
    std::string shell_prefix;       // shell text run before exec, e.g. "ulimit -f 1;"
    // Called once the tool runs, before its output is read: its pid and the read
    // end of its standard output (when that is a pipe run_tool made).
    std::function<void(pid_t pid, int out)> while_running;
    int stdout_pipe_size = 0;  // > 0: the standard output pipe holds exactly this much
    // The pipes made for standard input and output are in packet mode
    // (O_DIRECT): the tool reads and writes them through its buffer.
    bool packet_pipes = false;
    int timeout_s = 10;  // then the tool is killed and the test fails
};

struct tool_result {
    int status = -1;  // exit status, or 128 + signal
    bool timed_out = false;
    std::string out;
    std::string err;
};

tool_result run_tool(const tool_run& run);

// Shorthand: the operands, with `input` on standard input.
tool_result run_tool(std::vector<std::string> args, std::string input = {});

// True when `program` is an executable file on the PATH.
bool have(const char* program);

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
#else
inline constexpr bool sanitized = false;
#endif

// `strace` and its arguments, to go in front of the tool: LeakSanitizer
// cannot run under a tracer, the rest of the sanitizers can.
std::vector<std::string> traced(std::vector<std::string> strace);

// fork(), for a process a test starts: it is killed when the test ends, at
// whatever moment (a hang past CTest's timeout), instead of living on.
pid_t fork_tied();

// The state letter of /proc/<pid>/stat: R, S, D, T (stopped), Z...; '?' once it is gone.
char process_state(pid_t pid);

// Returns once the tool `pid` waits between two tries at the splash FIFO
// (asleep in its pause), however busy the machine; where the kernel hides
// what a process sleeps in, after a second.
void wait_for_retry_pause(pid_t pid);

// Returns once the pipe whose write end is `feed` holds nothing and the tool
// `pid` sleeps in a pipe read or a poll (it has taken all it was given and waits for
// more), however busy the machine; after 10 s at most, or once it has ended.
void wait_for_input(pid_t pid, int feed);

// True when the tool runs under an emulator (cross build): syscall-level tricks don't apply.
bool tool_is_emulated();

// The call that hands a range of the output to the device, as strace names
// it where the tool's calls are made: 32-bit ARM and PowerPC kernels take
// sync_file_range2(fd, flags, offset, nbytes), the others
// sync_file_range(fd, offset, nbytes, flags). Under qemu-user the calls are
// the host's own.
struct range_call {
    std::string name;
    bool flags_second;
    // The offset and length of one call of strace's log; false where it is
    // not this call.
    bool parse(const traced_call& call, long long& offset, long long& length) const;
};
const range_call& window_call();

// The descriptors process `pid` holds open: each number, and what its link
// in /proc names.
std::map<int, std::string> open_descriptors(pid_t pid);

// True when the tool is a 32-bit program (its ELF class), whatever the tests are.
bool tool_is_32_bit();

// True when the tool is linked statically (no program interpreter).
bool tool_is_static();

// The C library's text for `error`, as the tool's perror gives it: read
// from korvane-error-texts beside the tool (built with the same C library:
// musl's texts are not glibc's), or this binary's own where there is none.
const std::string& error_text(int error);

inline const std::string usage =
    "Usage: korvane-dd [if=<file>] [of=<file>] [offset=start,total]\n"
    "                  [bs=<bytes>] [seek=<blocks>] [skip=<blocks>]\n";

// The tool under test: the one built beside the tests, or --korvane-dd=PATH.
const std::string& tool_path();
// What runs it: the build's emulator, or --emulator=COMMAND (qemu-user for
// another CPU's tool); empty where it runs as it is.
const std::string& tool_emulator();
// How many times longer than here a run may take before it counts as a hang:
// 1, or --timeout-scale=N on a slow machine (an emulated board).
int timeout_scale();

// Empty once the tests run in a private mount namespace with their own /mnt;
// otherwise why not.
const std::string& private_mnt_missing();

// Tests share one /mnt when the binary runs them all: the splash FIFO and
// its directory go, for a test (or a row of one) to start from nothing there.
void fresh_mnt();

// Base of the tests that run the binary: skipped without a private /mnt,
// each starting from a fresh one.
class EndToEnd : public testing::Test {
protected:
    void SetUp() override;
    scratch_dir dir;
};
