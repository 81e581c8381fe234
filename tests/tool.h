// SPDX-License-Identifier: MIT
// Runs the built korvane-dd as a child process and captures what it leaves behind.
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

// A tmpfs mounted at `dir`, made here, with `options` ("size=1m"), and
// unmounted when it goes.
class tmpfs_mount {
public:
    tmpfs_mount(const std::string& dir, const std::string& options);
    ~tmpfs_mount();
    tmpfs_mount(const tmpfs_mount&) = delete;
    tmpfs_mount& operator=(const tmpfs_mount&) = delete;
    // Empty once mounted; otherwise why not.
    const std::string& why_not() const { return why_; }

private:
    std::string dir_, why_;
};

#define ASSERT_MOUNTED(fs) ASSERT_TRUE((fs).why_not().empty()) << (fs).why_not()

// A fresh private directory for one test's files, removed with everything in it.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// A tmpfs of `tmpfs_mib` at `dir`, holding a sparse file of `device_mib`
// that a loop device serves (through the kernel's own interface: no
// losetup, as a board's busybox has another one). A device larger than its
// tmpfs accepts writes into its page cache and fails them in writeback. The
// device detaches itself at its last close, so a test killed by its timeout
// leaves none behind: our descriptor holds it until then.
class loop_device {
public:
    loop_device(const std::string& dir, std::size_t tmpfs_mib, std::size_t device_mib);
    ~loop_device();
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;

    const std::string& why_not() const { return why_; }
    const std::string& path() const { return path_; }
    // Zeros where the next run writes, on the device itself.
    void zero(std::size_t at, std::size_t size) const;
    // `bytes` at `at`, on the device itself.
    void put(std::size_t at, const std::string& bytes) const;
    // What the tool wrote that the device has not yet received goes to it:
    // we hold the device open, so the tool's close is never the last one.
    void flush() const;
    // What the device itself holds: the backing file, not its page cache.
    std::string held(std::size_t at, std::size_t size) const;

private:
    std::string dir_, backing_, path_, why_;
    std::unique_ptr<tmpfs_mount> tmpfs_;
    int dev_ = -1;
};

#define SKIP_WITHOUT(device) \
    if (!(device).why_not().empty()) GTEST_SKIP() << (device).why_not()

// Reads `fd` to its end, `size` bytes a call; returns the bytes and each call's count.
std::thread read_in_calls(int fd, std::size_t size, std::string& bytes, std::vector<std::size_t>& counts);

// A pipe downstream of the tool whose read end a thread drains, `size`
// bytes a read, as the tool writes; `bytes` and each read's count hold all
// of it once finish() has closed the write end and the reader has seen the end.
class drained_pipe {
public:
    explicit drained_pipe(std::size_t size, int flags = O_CLOEXEC);
    ~drained_pipe() { finish(); }
    drained_pipe(const drained_pipe&) = delete;
    drained_pipe& operator=(const drained_pipe&) = delete;
    int write_end() const { return ends_[1]; }
    void finish();
    std::string bytes;
    std::vector<std::size_t> counts;

private:
    int ends_[2] = {-1, -1};
    std::thread reader_;
};

// A new terminal: `master` is its other side, `slave` the terminal itself,
// opened with `flags`. False when none can be had.
bool open_terminal(int& master, int& slave, int flags);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
// The writing end of the FIFO at `path`, once something reads it; -1 when
// nothing has opened it for reading within `wait_ms`.
int open_fifo_writer(const std::string& path, int wait_ms);

// Bytes at the very end of a readable page, with an unreadable page right
// after them: reading or writing one byte past them crashes the test.
class guarded_bytes {
public:
    explicit guarded_bytes(const std::string& bytes);
    ~guarded_bytes();
    guarded_bytes(const guarded_bytes&) = delete;
    guarded_bytes& operator=(const guarded_bytes&) = delete;
    char* data() const { return data_; }

private:
    char* map_ = nullptr;
    std::size_t size_ = 0;
    char* data_ = nullptr;
};

// A file of `size` bytes in which byte i is (i * 7 + i / 251) mod 256.
std::string pattern(std::size_t size);

// The percentages from `first` to `last` without those in `never`.
std::vector<int> percentages_except(int first, int last, const std::vector<int>& never);

// A 1 MiB input copied in 4 KiB chunks never sends these.
inline const std::vector<int> mebibyte_never_sent = {6,  13, 20, 27, 34, 40, 47, 54,
                                                     61, 68, 74, 81, 88, 95, 100};

inline const char* const splash_dir = "/mnt/.korvane";
inline const char* const splash_path = "/mnt/.korvane/korvane_fifo";
// The C library's text for `error`, as the tool's perror gives it: read
// from korvane-error-texts beside the tool (built with the same C library:
// musl's texts are not glibc's), or this binary's own where there is none.
const std::string& error_text(int error);

// The splash channel's report of a failed open with `error`; the usual two:
// no FIFO there, no reader.
std::string splash_failure(int error);
std::string no_splash();
std::string no_reader();
inline const std::string usage =
    "Usage: korvane-dd [if=<file>] [of=<file>] [offset=start,total]\n"
    "                  [bs=<bytes>] [seek=<blocks>] [skip=<blocks>]\n";

// What the splash screen receives for these percentages.
std::string stream_of(const std::vector<int>& percentages);

// What reads of `bs` bytes give for pieces that each arrive alone: a piece
// of n bytes is n / bs chunks of bs, then one of the rest; the messages are
// those the tracker sends after each of those chunks.
std::string stream_for_pieces(const std::vector<std::size_t>& pieces, std::size_t bs, std::int64_t start,
                              std::int64_t total);

// Writes `pieces` of `data` one after another into `fd`, each once the one
// before has been taken, so that each piece is all the tool finds when it
// reads; every `pause_every`th is followed by a pause (0: none). Closes `fd`
// at the end. A piece is taken once FIONREAD on `fd`, a pipe's write end,
// says nothing is left (the pipe's lock keeps a read from taking the next
// piece too); or, given `written_to`, once the file the tool writes holds
// all that was fed (a socket, a terminal: a read may also take a piece that
// arrives while it runs, after the one before was taken).
std::thread feed_pieces(int fd, const std::string& data, const std::vector<std::size_t>& pieces,
                        std::size_t pause_every, const std::string& written_to = {});

// What the splash screen receives when the tool copies just the first
// `bytes` of `data` (a file in `dir`) with these operands: the messages that
// copying those bytes block by block sends, worked out by the tool itself.
std::string stream_for_prefix(const scratch_dir& dir, const std::string& data, std::size_t bytes,
                              std::vector<std::string> args);

// The splash screen's end of the FIFO at the fixed path (inside the tests'
// private /mnt). Opened non-blocking before the tool starts, so the tool finds
// a reader at once; what was sent is read afterwards.
class splash_fifo {
public:
    splash_fifo();
    ~splash_fifo() { close_reader(); }
    splash_fifo(const splash_fifo&) = delete;
    splash_fifo& operator=(const splash_fifo&) = delete;
    void open_reader();
    void close_reader();
    int reader() const { return reader_; }
    std::string received();

private:
    int reader_ = -1;
};

// Writes `message` into the splash FIFO, which has a reader, until it is
// full, so that the tool's first message waits; returns what went in (empty
// where the FIFO could not be opened).
std::string fill_splash_fifo(const std::string& message);

// A FIFO made in `dir`, a file system other than the splash FIFO's, whose
// inode number is the splash FIFO's (inode numbers count up on each tmpfs);
// empty where none comes.
std::string fifo_with_the_splash_inode(const std::string& dir);

// Empty where this user's pipes are as the kernel makes them; otherwise why
// not: an unprivileged user whose pipes hold more pages than
// fs.pipe-user-pages-soft (its other processes, a suite beside this one)
// gets new pipes of 2 pages, and may enlarge none. The tool then falls back
// as it must, but a test that models a pipe's default capacity no longer
// holds.
std::string pipes_limited();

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
