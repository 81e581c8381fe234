// SPDX-License-Identifier: MIT
#include "options.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

constexpr char usage_text[] =
    "Usage: korvane-dd [if=<file>] [of=<file>] [offset=start,total]\n"
    "                  [bs=<bytes>] [seek=<blocks>] [skip=<blocks>]\n";

void set_in(copy_options& o, const char* rest) { o.in_path = rest; }
void set_out(copy_options& o, const char* rest) { o.out_path = rest; }
void set_bs(copy_options& o, const char* rest) { o.bs = decimal_value(rest); }
void set_seek(copy_options& o, const char* rest) { o.seek = decimal_value(rest); }
void set_skip(copy_options& o, const char* rest) { o.skip = decimal_value(rest); }

// The character after the start number is stepped over unexamined, so any
// separator works; when the operand ends right after the number there is
// nothing to step over and the total is 0.
void set_offset(copy_options& o, const char* rest) {
    const char* end = nullptr;
    o.start = wide_decimal_value(rest, &end);
    o.total = *end == '\0' ? 0 : wide_decimal_value(end + 1);
    o.offset_given = true;
}

struct keyword {
    const char* text;
    std::size_t length;
    void (*action)(copy_options&, const char*);
};

// A keyword's length is its text's, NUL left out.
template <std::size_t size>
constexpr keyword named(const char (&text)[size], void (*action)(copy_options&, const char*)) {
    return {text, size - 1, action};
}

// Scanned in this order; the first keyword the operand begins with decides.
constexpr keyword keywords[] = {
    named("if=", set_in),     named("of=", set_out),     named("bs=", set_bs),
    named("seek=", set_seek), named("skip=", set_skip), named("offset=", set_offset),
};

bool apply(copy_options& o, const char* operand) {
    for (const keyword& k : keywords) {
        if (std::strncmp(operand, k.text, k.length) == 0) {
            k.action(o, operand + k.length);
            return true;
        }
    }
    return false;
}

}  // namespace

// long long is 64 bits on every Linux target, and strtoll saturates at its
// limits: overflow is not an error.
std::int64_t wide_decimal_value(const char* text, const char** end) {
    char* stop = nullptr;
    const long long value = std::strtoll(text, &stop, 10);
    if (end != nullptr) *end = stop;
    return value;
}

// Converted at 64 bits on every host, then saturated at 32: the same result
// as strtol where long is 32 bits, and the same on the board as on a PC.
std::int32_t decimal_value(const char* text, const char** end) {
    const std::int64_t value = wide_decimal_value(text, end);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

// Not inlined into parse: one copy of the scan keeps the binary a page smaller.
bool parse_operands(int argc, char* const* argv, copy_options& options) {
    for (int i = 1; i < argc; ++i) {
        if (!apply(options, argv[i])) return false;
    }
    return true;
}

copy_options parse(int argc, char* const* argv) {
    copy_options options;
    if (!parse_operands(argc, argv, options)) {
        (void)!write(STDERR_FILENO, usage_text, sizeof usage_text - 1);
        std::exit(255);
    }
    return options;
}
