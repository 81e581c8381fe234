// SPDX-License-Identifier: MIT
#include "tool.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "error_names.h"
#include "progress.h"

namespace {

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// `tied`: the tool asks for a parent-death signal itself once the wrapper
// has started it (through setpriv), for where the wrapper cannot be given a
// PID namespace of its own.
std::vector<std::string> command_line(const tool_run& run, bool tied = false) {
    std::vector<std::string> cmd = run.wrap;
    if (tied) cmd.insert(cmd.end(), {"setpriv", "--pdeathsig", "KILL", "--"});
    if (run.program.empty()) {
        for (auto& w : split(tool_emulator())) cmd.push_back(w);
        cmd.push_back(tool_path());
    } else {
        cmd.push_back(run.program);
    }
    cmd.insert(cmd.end(), run.args.begin(), run.args.end());
    if (run.shell_prefix.empty()) return cmd;
    // sh -c '<prefix> exec "$@"' sh <cmd...>
    std::vector<std::string> shell{"/bin/sh", "-c", run.shell_prefix + " exec \"$@\"", "sh"};
    shell.insert(shell.end(), cmd.begin(), cmd.end());
    return shell;
}

// Killed once the parent ends; `parent` is its pid, taken before the fork,
// to see whether it has ended already (0: not known).
void die_with_parent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (parent != 0 && getppid() != parent) _exit(1);  // it died before we asked
}

// Between fork and exec only calls that take no lock: the parent has other
// threads (feeders, readers), and one of them may hold malloc's lock at the
// fork, which the child would then wait for for ever. The command line is
// made before the fork. `lifeline` is the read end of a pipe whose other
// end only the test holds.
[[noreturn]] void child(const tool_run& run, char* const* argv, int in, int out, int err, int lifeline) {
    // The test runner may ignore SIGPIPE; the tool must start with defaults.
    signal(SIGPIPE, SIG_DFL);
    // A faulty build left spinning would slow every test after it. A test
    // killed before the signal was asked for has closed the lifeline (the
    // parent's pid says nothing here: in a PID namespace of its own, the
    // parent is outside it).
    die_with_parent(0);
    pollfd gone{lifeline, 0, 0};
    if (poll(&gone, 1, 0) == 1) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    for (int fd : run.closed) close(fd);
    execvp(argv[0], argv);
    _exit(127);
}

// A wrapper (strace) killed with the test would leave the tool running on
// its own: a wrapped tool starts as the first process of a PID namespace of
// its own, whose end the kernel takes everything in it with. Where no such
// namespace can be made, a plain fork.
pid_t start_child(bool wrapped) {
    if (wrapped) {
        const long pid = syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
        if (pid >= 0) return pid_t(pid);
    }
    return fork();
}

}  // namespace

pid_t fork_tied() {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) die_with_parent(parent);
    return pid;
}

namespace {



// Feeds the input and collects both outputs until the tool closes them, or
// until the deadline: then the tool is killed and the run is a failure. The
// input goes out without blocking, so a tool whose output fills its pipe
// before it has read all of its input never deadlocks with us.
void pump(pid_t pid, int in_w, const std::string& input, int out_r, int err_r, long long deadline,
          int timeout_s, tool_result& r) {
    std::size_t sent = 0;
    if (in_w >= 0 && input.empty()) { close(in_w); in_w = -1; }
    if (in_w >= 0) fcntl(in_w, F_SETFL, fcntl(in_w, F_GETFL) | O_NONBLOCK);
    char chunk[65536];
    while (in_w >= 0 || out_r >= 0 || err_r >= 0) {
        const long long left = deadline - now_ms();
        if (left <= 0) {
            kill(pid, SIGKILL);
            r.timed_out = true;
            ADD_FAILURE() << "korvane-dd still running after " << timeout_s << " s: killed";
            for (int fd : {in_w, out_r, err_r}) if (fd >= 0) close(fd);
            return;
        }
        pollfd fds[3] = {{in_w, POLLOUT, 0}, {out_r, POLLIN, 0}, {err_r, POLLIN, 0}};
        if (poll(fds, 3, int(left)) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll");
        }
        if (in_w >= 0 && fds[0].revents) {
            const ssize_t n = write(in_w, input.data() + sent, input.size() - sent);
            if (n > 0) sent += std::size_t(n);
            const bool stuck = n < 0 && (errno == EAGAIN || errno == EINTR);
            if ((n < 0 && !stuck) || sent == input.size()) { close(in_w); in_w = -1; }
        }
        int* readers[2] = {&out_r, &err_r};
        std::string* sinks[2] = {&r.out, &r.err};
        for (int i = 0; i < 2; ++i) {
            if (*readers[i] < 0 || !fds[i + 1].revents) continue;
            const ssize_t n = read(*readers[i], chunk, sizeof chunk);
            if (n > 0) sinks[i]->append(chunk, std::size_t(n));
            else if (n == 0 || errno != EINTR) { close(*readers[i]); *readers[i] = -1; }
        }
    }
}

}  // namespace

tool_result run_tool(const tool_run& run) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
    const int packets = run.packet_pipes ? O_DIRECT : 0;
    if (run.stdin_fd < 0 && pipe2(in, O_CLOEXEC | packets) != 0) throw std::runtime_error("pipe");
    if (run.stdout_fd < 0 && pipe2(out, O_CLOEXEC | packets) != 0) throw std::runtime_error("pipe");
    if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (run.stdout_pipe_size > 0 && fcntl(out[0], F_SETPIPE_SZ, run.stdout_pipe_size) < 0)
        throw std::runtime_error("F_SETPIPE_SZ");
    signal(SIGPIPE, SIG_IGN);  // the tool may close its input before we finish feeding it
    std::vector<std::string> cmd = command_line(run), tied_cmd = command_line(run, true);
    std::vector<char*> argv, tied_argv;
    for (auto& a : cmd) argv.push_back(a.data());
    for (auto& a : tied_cmd) tied_argv.push_back(a.data());
    argv.push_back(nullptr);
    tied_argv.push_back(nullptr);
    // Without a namespace (a test binary under qemu-user, which refuses to
    // make one), a wrapped tool is tied to its wrapper through setpriv.
    char* const* fallback = !run.wrap.empty() && have("setpriv") ? tied_argv.data() : argv.data();
    int lifeline[2];
    if (pipe2(lifeline, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = start_child(!run.wrap.empty());
    if (pid == 0) {
        close(lifeline[1]);
        const bool own_namespace = syscall(SYS_getpid) == 1;
        child(run, own_namespace ? argv.data() : fallback, run.stdin_fd >= 0 ? run.stdin_fd : in[0],
              run.stdout_fd >= 0 ? run.stdout_fd : out[1], run.stderr_fd >= 0 ? run.stderr_fd : err[1],
              lifeline[0]);
    }
    close(lifeline[0]);
    if (in[0] >= 0) close(in[0]);
    if (out[1] >= 0) close(out[1]);
    close(err[1]);
    if (run.while_running) run.while_running(pid, out[0]);
    tool_result r;
    const int timeout_s = run.timeout_s * timeout_scale();
    const long long deadline = now_ms() + timeout_s * 1000LL;
    pump(pid, in[1], run.input, out[0], err[0], deadline, timeout_s, r);
    // Its outputs may close long before it ends (a tool writing into a FIFO
    // nobody reads): the deadline holds until it has exited.
    int status = 0;
    for (pid_t done = 0; done == 0;) {
        done = waitpid(pid, &status, WNOHANG);
        if (done < 0 && errno == EINTR) done = 0;
        if (done != 0) break;
        if (now_ms() >= deadline && !r.timed_out) {
            kill(pid, SIGKILL);
            r.timed_out = true;
            ADD_FAILURE() << "korvane-dd still running after " << timeout_s << " s: killed";
        }
        usleep(1000);
    }
    close(lifeline[1]);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

tool_result run_tool(std::vector<std::string> args, std::string input) {
    tool_run run;
    run.args = std::move(args);
    run.input = std::move(input);
    return run_tool(run);
}

// A file on the PATH, as execvp finds it: a shell's "command -v" also
// answers for builtins, and busybox's for applets that no link names.
bool have(const char* program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (access(((dir.empty() ? "." : dir) + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// The state letter of /proc/<pid>/stat: R, S, D, T (stopped), Z...; '?' once it is gone.
char process_state(pid_t pid) {
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY);
    if (fd < 0) return '?';
    char stat[512];
    const ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    const std::string text(stat, n > 0 ? std::size_t(n) : 0);
    const std::size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

void wait_for_retry_pause(pid_t pid) {
    const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    try {
        for (int i = 0; i < 1000 && read_file(wchan).find("nanosleep") == std::string::npos; ++i) usleep(1000);
    } catch (const std::runtime_error&) {
        // it has ended: nothing to wait for
    }
}

namespace {

// Asleep in a pipe's read or move, or in the wait for its bytes that a
// batch from a pipe begins with.
bool waits_for_a_pipe(const std::string& wchan) {
    return wchan.find("pipe") != std::string::npos || wchan.find("poll") != std::string::npos;
}

}  // namespace

void wait_for_input(pid_t pid, int feed) {
    const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    try {
        for (int i = 0, held = 1; i < 10000; ++i, usleep(1000))
            if (ioctl(feed, FIONREAD, &held) == 0 && held == 0 && waits_for_a_pipe(read_file(wchan))) return;
    } catch (const std::runtime_error&) {
        // it has ended: nothing to wait for
    }
}

std::vector<std::string> traced(std::vector<std::string> strace) {
    if (sanitized) strace.insert(strace.begin(), {"env", "ASAN_OPTIONS=detect_leaks=0"});
    return strace;
}

namespace {

// "<name> <text>" lines from the helper beside the tool, by this binary's
// number for each name.
std::map<int, std::string> read_error_texts() {
#define KORVANE_NUMBER(name) {#name, name},
    static const std::map<std::string, int> numbers = {KORVANE_ERRORS(KORVANE_NUMBER)};
    std::map<int, std::string> texts;
    std::string helper = tool_path();
    helper.replace(helper.rfind('/') + 1, std::string::npos, "korvane-error-texts");
    if (access(helper.c_str(), X_OK) != 0) return texts;
    const std::string command = tool_emulator() + " '" + helper + "'";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return texts;
    char line[256];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        const char* space = std::strchr(line, ' ');
        if (space == nullptr) continue;
        const auto number = numbers.find(std::string(line, std::size_t(space - line)));
        if (number != numbers.end()) texts[number->second] = std::string(space + 1, std::strcspn(space + 1, "\n"));
    }
    pclose(out);
    return texts;
}

}  // namespace

const std::string& error_text(int error) {
    static std::map<int, std::string> texts = read_error_texts();
    auto found = texts.find(error);
    if (found == texts.end()) found = texts.emplace(error, std::strerror(error)).first;
    return found->second;
}

bool tool_is_emulated() { return !tool_emulator().empty(); }

const range_call& window_call() {
#if defined(__arm__) || defined(__powerpc__)
    static const range_call native{"sync_file_range2", true};
#else
    static const range_call native{"sync_file_range", false};
#endif
    // The hosts that run qemu-user here (x86-64, arm64) take the plain call.
    static const range_call host{"sync_file_range", false};
    return tool_is_emulated() ? host : native;
}

bool range_call::parse(const traced_call& call, long long& offset, long long& length) const {
    const std::size_t first = flags_second ? 2 : 1;
    if (!call.is(name) || call.args.size() < first + 2) return false;
    offset = call.number(first);
    length = call.number(first + 1);
    return true;
}

std::map<int, std::string> open_descriptors(pid_t pid) {
    std::map<int, std::string> fds;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            char target[512] = {};
            if (e->d_name[0] != '.' && readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0)
                fds[std::atoi(e->d_name)] = target;
        }
        closedir(d);
    }
    return fds;
}

// An ELF file, 32- or 64-bit, either byte order, without a program
// interpreter (PT_INTERP) is linked statically.
bool tool_is_32_bit() {
    static const bool narrow = [] {
        const std::string elf = read_file(tool_path());
        return elf.size() > 4 && elf.compare(0, 4, "\x7f" "ELF") == 0 && elf[4] == 1;  // ELFCLASS32
    }();
    return narrow;
}

bool tool_is_static() {
    static const bool linked_statically = [] {
        const std::string elf = read_file(tool_path());
        if (elf.size() < 64 || elf.compare(0, 4, "\x7f" "ELF") != 0) return false;
        const bool wide = elf[4] == 2, big_endian = elf[5] == 2;
        const auto number = [&](std::size_t at, std::size_t size) {
            std::uint64_t n = 0;
            for (std::size_t i = 0; i < size && at + i < elf.size(); ++i) {
                const std::size_t byte = big_endian ? at + i : at + size - 1 - i;
                n = n << 8 | std::uint8_t(elf[byte]);
            }
            return n;
        };
        const std::uint64_t table = wide ? number(32, 8) : number(28, 4);
        const std::uint64_t entry = number(wide ? 54 : 42, 2), entries = number(wide ? 56 : 44, 2);
        for (std::uint64_t i = 0; i < entries; ++i) {
            if (number(std::size_t(table + i * entry), 4) == 3) return false;
        }
        return true;
    }();
    return linked_statically;
}

void EndToEnd::SetUp() {
    if (!private_mnt_missing().empty()) GTEST_SKIP() << private_mnt_missing();
    fresh_mnt();
}
