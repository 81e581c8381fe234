// SPDX-License-Identifier: MIT
// libFuzzer target for the operand parser. The input is split at NUL bytes
// into operands, each an exact-size heap copy, so that reading one byte past
// an operand's end is caught by AddressSanitizer. Each parse is checked
// against an independent reading of the same operands.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "options.h"

namespace {

// Reference conversion: blanks, one sign, digits, saturated at 64 bits
// (the magnitude kept in an unsigned count that stops growing past them).
std::int64_t reference_wide(const char* s, const char** end) {
    const char* p = s;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
        *end = s;
        return 0;
    }
    const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
    std::uint64_t magnitude = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        const unsigned digit = unsigned(*p - '0');
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    *end = p;
    if (!negative) return std::int64_t(magnitude);
    return magnitude == limit ? INT64_MIN : -std::int64_t(magnitude);
}

// The same, saturated at 32 bits.
std::int32_t reference_number(const char* s, const char** end) {
    const std::int64_t value = reference_wide(s, end);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

bool starts(const char* s, const char* keyword) {
    return std::strncmp(s, keyword, std::strlen(keyword)) == 0;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<char*> argv{const_cast<char*>("korvane-dd")};
    for (std::size_t at = 0; at <= size && argv.size() < 64;) {
        const void* nul = std::memchr(data + at, 0, size - at);
        const std::size_t len = nul ? static_cast<const std::uint8_t*>(nul) - (data + at) : size - at;
        char* operand = static_cast<char*>(std::malloc(len + 1));
        std::memcpy(operand, data + at, len);
        operand[len] = '\0';
        argv.push_back(operand);
        at += len + 1;
    }
    copy_options got;
    const bool ok = parse_operands(static_cast<int>(argv.size()), argv.data(), got);

    // What the parse must have done, worked out again operand by operand.
    copy_options want;
    bool recognised = true;
    for (std::size_t i = 1; i < argv.size() && recognised; ++i) {
        const char* a = argv[i];
        const char* end = nullptr;
        if (starts(a, "if=")) want.in_path = a + 3;
        else if (starts(a, "of=")) want.out_path = a + 3;
        else if (starts(a, "bs=")) want.bs = reference_number(a + 3, &end);
        else if (starts(a, "seek=")) want.seek = reference_number(a + 5, &end);
        else if (starts(a, "skip=")) want.skip = reference_number(a + 5, &end);
        else if (starts(a, "offset=")) {
            want.start = reference_wide(a + 7, &end);
            want.total = *end == '\0' ? 0 : reference_wide(end + 1, &end);
            want.offset_given = true;
        } else recognised = false;
    }
    check(ok == recognised);
    check(!ok || got == want);
    for (std::size_t i = 1; i < argv.size(); ++i) std::free(argv[i]);
    return 0;
}
