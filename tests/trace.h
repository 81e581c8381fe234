// SPDX-License-Identifier: MIT
// strace's log read back: each line's call, descriptor, flags and result.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

struct traced_call {
    std::string line;               // the line as strace wrote it
    std::string name;               // "splice", "write", ...; empty on a line that is no call
    std::vector<std::string> args;  // each argument's text, strings and structures whole
    int fd = -1;                    // the first argument, where it is a descriptor's number
    std::vector<std::string> flags; // the names in the arguments: "O_WRONLY", "SPLICE_F_NONBLOCK", ...
    bool returned = false;          // the line holds the call's end (not "<unfinished ...>")
    long long result = -1;          // what it returned
    std::string error;              // with -1: "EIO", "ENXIO", ...

    bool is(const std::string& call) const { return name == call; }
    bool is(const std::string& call, int descriptor) const { return name == call && fd == descriptor; }
    bool has(const std::string& text) const { return line.find(text) != std::string::npos; }
    bool has_flag(const std::string& flag) const;
    // A count the call returned: what it moved (false where it failed or never returned).
    bool moved(long long& count) const;
    // Argument `i` as a number (0 where it is none).
    long long number(std::size_t i) const;
};

// The lines of strace's log `log` (its text), each a call.
std::vector<traced_call> parse_trace(const std::string& log);
// The same, read from the file at `path`.
std::vector<traced_call> read_trace(const std::string& path);

// How many calls of the log are named one of `names`.
int count_calls(const std::vector<traced_call>& trace, std::initializer_list<const char*> names);
