// SPDX-License-Identifier: MIT
// Operands of one run: keyword=value pairs, no dash options.
#pragma once

#include <cstdint>

struct copy_options {
    const char* in_path = nullptr;   // nullptr: standard input
    const char* out_path = nullptr;  // nullptr: standard output
    std::int32_t bs = 4096;          // size of every read; unit of skip and seek
    std::int32_t seek = 0;           // blocks to move into the output first
    std::int32_t skip = 0;           // blocks to move into the input first
    std::int64_t start = 0;          // bytes of the whole job done before this run
    std::int64_t total = 0;          // bytes of the whole job: images pass 2 and 4 GiB
    bool offset_given = false;

    // Field by field: a field added here is compared with no other change.
    // The paths compare as pointers, to the words they were parsed from.
    bool operator==(const copy_options&) const = default;
};

// Fills `options` from argv[1..argc-1]; false at the first unrecognised operand.
bool parse_operands(int argc, char* const* argv, copy_options& options);

// The parsed operands; writes the usage text and exits with 255 on an unrecognised one.
copy_options parse(int argc, char* const* argv);

// strtol base 10 as on a platform with a 32-bit long: clamped to the int32 range.
// `end` receives where the digits stopped (the value itself when there were none).
std::int32_t decimal_value(const char* text, const char** end = nullptr);

// The same grammar over the 64-bit range, saturating at its limits: the
// job's byte counts, which images of several GiB pass the 32-bit range with.
std::int64_t wide_decimal_value(const char* text, const char** end = nullptr);
