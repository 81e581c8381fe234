// SPDX-License-Identifier: MIT
#include "trace.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Walks `text` from `from` past quoted strings (their escapes too), and
// calls `at(i, c, depth)` for each character outside them, `depth` being
// how many braces, brackets and parentheses it stands in (an opening one
// counts itself, a closing one no longer); stops at the first for which
// `at` is true and returns where, npos at the end.
template <typename At>
std::size_t scan(const std::string& text, std::size_t from, At at) {
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') {
            quoted = true;
            continue;
        }
        if (c == '(' || c == '{' || c == '[') ++depth;
        else if (c == ')' || c == '}' || c == ']') --depth;
        if (at(i, c, depth)) return i;
    }
    return std::string::npos;
}

// The arguments between the call's parentheses, split at the commas that
// stand outside quotes, braces and brackets.
std::vector<std::string> split_args(const std::string& text) {
    std::vector<std::string> args;
    std::size_t start = 0;
    scan(text, 0, [&](std::size_t i, char c, int depth) {
        if (c != ',' || depth != 0) return false;
        args.push_back(text.substr(start, i - start));
        start = i + 1 < text.size() && text[i + 1] == ' ' ? i + 2 : i + 1;
        return false;
    });
    if (start < text.size()) args.push_back(text.substr(start));
    return args;
}

bool is_name(const std::string& word) {
    if (word.size() < 2 || word == "NULL" || !std::isupper(static_cast<unsigned char>(word[0]))) return false;
    for (const char c : word)
        if (!std::isupper(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

// Where the parenthesis that closes the one at `open` stands, past quoted text.
std::size_t closing(const std::string& line, std::size_t open) {
    return scan(line, open, [](std::size_t, char c, int depth) {
        return (c == ')' || c == '}' || c == ']') && depth == 0;
    });
}

traced_call parse_line(const std::string& line) {
    traced_call call;
    call.line = line;
    std::size_t at = 0;
    // Under -f each line begins with its process: "1234 " or "[pid 1234] ".
    if (line.rfind("[pid ", 0) == 0) at = line.find("] ") + 2;
    else if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) at = line.find(' ') + 1;
    while (at < line.size() && line[at] == ' ') ++at;
    std::string rest = line.substr(at);
    std::string args;
    if (rest.rfind("<... ", 0) == 0) {  // "<... read resumed>...) = 4"
        const std::size_t end = rest.find(' ', 5);
        call.name = rest.substr(5, end - 5);
        const std::size_t paren = rest.rfind(") = ");
        if (paren != std::string::npos) args = rest.substr(rest.find('>') + 1, paren - rest.find('>') - 1);
    } else {
        std::size_t name_end = 0;
        while (name_end < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[name_end])) || rest[name_end] == '_'))
            ++name_end;
        if (name_end == 0 || name_end >= rest.size() || rest[name_end] != '(') return call;  // a signal, the exit
        call.name = rest.substr(0, name_end);
        const std::size_t close = closing(rest, name_end);
        args = rest.substr(name_end + 1, (close == std::string::npos ? rest.size() : close) - name_end - 1);
        if (close == std::string::npos && args.size() > 17 && args.rfind(" <unfinished ...>") == args.size() - 17)
            args.resize(args.size() - 17);
    }
    call.args = split_args(args);
    if (!call.args.empty() && !call.args[0].empty() &&
        call.args[0].find_first_not_of("0123456789") == std::string::npos)
        call.fd = std::atoi(call.args[0].c_str());
    for (const std::string& arg : call.args) {
        if (arg.empty() || arg[0] == '"' || arg[0] == '{' || arg[0] == '[') continue;
        std::istringstream words(arg);
        for (std::string word; std::getline(words, word, '|');)
            if (is_name(word)) call.flags.push_back(word);
    }
    // The result follows the last " = " (an error's text stands in parentheses after it).
    const std::size_t eq = rest.rfind(" = ");
    if (eq != std::string::npos && rest.find("<unfinished ...>") == std::string::npos) {
        call.returned = true;
        const char* result = rest.c_str() + eq + 3;
        call.result = std::strtoll(result, nullptr, 0);
        if (call.result == -1) {
            const std::string after = rest.substr(eq + 6);
            call.error = after.substr(0, after.find(' '));
        }
    }
    return call;
}

}  // namespace

bool traced_call::has_flag(const std::string& flag) const {
    for (const std::string& f : flags)
        if (f == flag) return true;
    return false;
}

bool traced_call::moved(long long& count) const {
    count = result;
    return returned && result >= 0;
}

long long traced_call::number(std::size_t i) const {
    return i < args.size() ? std::strtoll(args[i].c_str(), nullptr, 0) : 0;
}

std::vector<traced_call> parse_trace(const std::string& log) {
    std::vector<traced_call> calls;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) calls.push_back(parse_line(line));
    return calls;
}

std::vector<traced_call> read_trace(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return parse_trace(text.str());
}

int count_calls(const std::vector<traced_call>& trace, std::initializer_list<const char*> names) {
    int calls = 0;
    for (const traced_call& call : trace)
        for (const char* name : names) calls += call.name == name ? 1 : 0;
    return calls;
}
