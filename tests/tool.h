// Runs the built korvane-dd as a child process and captures what it leaves behind.
#pragma once

#include <string>
#include <vector>

struct tool_run {
    std::vector<std::string> args;
    std::string input;              // fed through a pipe on standard input
    int stdin_fd = -1;              // >= 0: this descriptor is standard input instead
    int stdout_fd = -1;             // >= 0: this descriptor is standard output instead
    std::vector<int> closed;        // standard descriptors closed when the tool starts
    std::vector<std::string> wrap;  // a command run in front of the tool (strace, ...)
    std::string shell_prefix;       // shell text run before exec, e.g. "ulimit -f 1;"
};

struct tool_result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

tool_result run_tool(const tool_run& run);

// Shorthand: the operands, with `input` on standard input.
tool_result run_tool(std::vector<std::string> args, std::string input = {});

// True when the tool runs under an emulator (cross build): syscall-level tricks don't apply.
bool tool_is_emulated();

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

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
// A file of `size` bytes in which byte i is (i * 7 + i / 251) mod 256.
std::string pattern(std::size_t size);

// The percentages from `first` to `last` without those in `never`.
std::vector<int> percentages_except(int first, int last, const std::vector<int>& never);

// A 1 MiB input copied in 4 KiB chunks never sends these.
inline const std::vector<int> mebibyte_never_sent = {6,  13, 20, 27, 34, 40, 47, 54,
                                                     61, 68, 74, 81, 88, 95, 100};
