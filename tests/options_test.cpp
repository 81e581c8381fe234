// SPDX-License-Identifier: MIT
#include "options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tool.h"

namespace {

// The options point into the words, so both live together. Each word and
// its NUL end a readable page, as an argument can: a parse that reads one
// byte past an operand crashes here rather than reading spare capacity.
struct parsed {
    // Held through pointers, so each buffer object stays where it is when the vector grows or the
    // struct is moved out. The paths in the options would dangle otherwise.
    std::vector<std::unique_ptr<guarded_bytes>> words;
    bool ok = false;
    copy_options options;
};

// Builds an argument vector the way a program gets one and runs the parser over it. The vector of
// pointers dies on return, but the words they point to leave with the result, so paths taken from
// them stay valid.
parsed parse_words(const std::vector<std::string>& words) {
    parsed p;
    std::vector<char*> argv{const_cast<char*>("korvane-dd")};
    for (const std::string& w : words) {
        // The NUL is appended as a byte of the string itself, so it is the buffer's last byte. An
        // empty word still yields one byte.
        p.words.push_back(std::make_unique<guarded_bytes>(w + '\0'));
        argv.push_back(p.words.back()->data());
    }
    // The count includes the program name: two operands give 3. No null pointer follows the last
    // word, so the parser has to go by the count.
    p.ok = parse_operands(int(argv.size()), argv.data(), p.options);
    return p;
}

// Building a std::string from a null pointer is undefined, so null becomes a marker. This also
// keeps an operand never given apart from one given with an empty path.
std::string or_absent(const char* path) { return path != nullptr ? path : "<absent>"; }

struct number_case {
    const char* operands;  // blank-separated, so no case has a blank inside an operand
    copy_options want;     // the paths absent: none of these names one
};

// What a failed comparison shows: the record, field by field.
[[maybe_unused]] void PrintTo(const copy_options& o, std::ostream* out) {
    *out << "{in " << or_absent(o.in_path) << ", out " << or_absent(o.out_path) << ", bs " << o.bs << ", seek "
         << o.seek << ", skip " << o.skip << ", start " << o.start << ", total " << o.total << ", offset given "
         << o.offset_given << "}";
}

// Splits at the blank character only. Tabs and newlines stay inside the word, which the row with
// leading white space before 12 depends on.
std::vector<std::string> words_of(const char* text) {
    std::vector<std::string> words;
    std::string w;
    for (const char* p = text;; ++p) {
        if (*p == ' ' || *p == '\0') {
            // Runs of blanks and the empty text add no word, so "" gives no operands at all, not
            // one empty operand.
            if (!w.empty()) words.push_back(w);
            w.clear();
            // The terminator is tested after the push, so the last word is stored by the same
            // branch as the others.
            if (*p == '\0') break;
        } else {
            w += *p;
        }
    }
    return words;
}

const number_case number_cases[] = {
    {"", {}},  // defaults
    {"bs=512 skip=2", {.bs = 512, .skip = 2}},
    {"skip=2 bs=512", {.bs = 512, .skip = 2}},  // order free
    {"bs=4k", {.bs = 4}},  // no suffixes
    {"bs=0x200", {.bs = 0}},  // stops at x
    {"bs=junk", {.bs = 0}},  // no digits
    {"bs=", {.bs = 0}},
    {"bs=+77 seek=-1", {.bs = 77, .seek = -1}},  // signs
    {"bs=\t\n\v\f\r12", {.bs = 12}},  // leading blanks
    {"bs=--5", {.bs = 0}},  // one sign only
    {"skip=2147483647", {.skip = 2147483647}},
    {"skip=2147483648", {.skip = 2147483647}},  // clamps
    {"skip=4294967297", {.skip = 2147483647}},  // never wraps to 1
    {"skip=99999999999999999999999", {.skip = 2147483647}},
    {"seek=-2147483648", {.seek = -2147483648}},
    {"seek=-2147483649", {.seek = -2147483648}},
    {"bs=1 bs=2 bs=3", {.bs = 3}},  // last wins
    {"offset=100,2000", {.start = 100, .total = 2000, .offset_given = true}},
    {"offset=100:2000", {.start = 100, .total = 2000, .offset_given = true}},   // any separator
    {"offset=100,,2000", {.start = 100, .offset_given = true}},   // one skipped only
    {"offset=x,5", {.offset_given = true}},   // x is skipped
    {"offset=,5", {.total = 5, .offset_given = true}},
    {"offset=100", {.start = 100, .offset_given = true}},   // nothing to skip
    {"offset=", {.offset_given = true}},
    // A job's bytes are 64-bit: past 2 and 4 GiB they neither clamp nor
    // wrap, and past the 64-bit range they saturate.
    {"offset=-5,99999999999", {.start = -5, .total = 99999999999, .offset_given = true}},
    {"offset=2147483648,3221225472", {.start = 2147483648, .total = 3221225472, .offset_given = true}},
    {"offset=4294967297,4294967296", {.start = 4294967297, .total = 4294967296, .offset_given = true}},
    {"offset=9223372036854775807,9223372036854775808",
     {.start = INT64_MAX, .total = INT64_MAX, .offset_given = true}},
    {"offset=-9223372036854775808,-99999999999999999999",
     {.start = INT64_MIN, .total = INT64_MIN, .offset_given = true}},
    {"offset=+5368709120:\t5368709121", {.start = 5368709120, .total = 5368709121, .offset_given = true}},  // blanks, signs
    {"bs=4294967296 skip=5368709120", {.bs = 2147483647, .skip = 2147483647}},  // blocks stay 32-bit
    {"offset=1,2 offset=3,4", {.start = 3, .total = 4, .offset_given = true}},
};

TEST(Options, NumbersFollowTheDecimalConversion) {
    for (const number_case& c : number_cases) {
        SCOPED_TRACE(c.operands);
        const parsed p = parse_words(words_of(c.operands));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.options, c.want);
    }
}

// Rows hold ready-made words instead of going through words_of, which would split the path that
// contains a blank.
TEST(Options, PathsAreTheOperandTail) {
    struct row {
        std::vector<std::string> words;
        const char* in;
        const char* out;
    } rows[] = {
        {{}, "<absent>", "<absent>"},
        {{"if=a", "of=b"}, "a", "b"},
        {{"if="}, "", "<absent>"},                   // empty, not standard input
        {{"of=first", "of=second"}, "<absent>", "second"},
        {{"if=x=y,z bs=1"}, "x=y,z bs=1", "<absent>"},  // unaltered, blanks and all
        {{"of=if=q"}, "<absent>", "if=q"},
    };
    for (const row& r : rows) {
        const parsed p = parse_words(r.words);
        ASSERT_TRUE(p.ok);
        // The left side is a std::string, so text is compared and not addresses. The path points
        // into p.words, so p must still be alive here.
        EXPECT_EQ(or_absent(p.options.in_path), r.in);
        EXPECT_EQ(or_absent(p.options.out_path), r.out);
    }
}

TEST(Options, UnrecognisedOperandsAreRefused) {
    const std::vector<std::vector<std::string>> rows = {
        {"-h"}, {"--help"}, {"count=3"}, {""}, {"IF=a"}, {"if"}, {"seek"},
        {"offset"}, {" bs=1"}, {"bs=1", "of=x", "conv=notrunc"},  // after valid ones
        {"bs=1", "", "of=x"},
    };
    for (const auto& words : rows) {
        // The message names the last word of the row, which need not be the refused one: the row
        // with an empty word in the middle prints "of=x".
        EXPECT_FALSE(parse_words(words).ok) << (words.empty() ? "" : words.back());
    }
}

// Here parse ends the process instead of returning false, so the call runs in a child process,
// whose exit status and standard error are checked. The valid bs=1 ahead of --help does not
// prevent the exit.
TEST(Options, UsageTextAndStatus) {
    const char* argv[] = {"korvane-dd", "bs=1", "--help", nullptr};
    // The count of 3 leaves out the closing null pointer. Brackets are escaped because the
    // expected text is a regular expression.
    EXPECT_EXIT(parse(3, const_cast<char**>(argv)), testing::ExitedWithCode(255),
                "^Usage: korvane-dd \\[if=<file>\\] \\[of=<file>\\] \\[offset=start,total\\]\n"
                "                  \\[bs=<bytes>\\] \\[seek=<blocks>\\] \\[skip=<blocks>\\]\n$");
}

}  // namespace
