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
    std::vector<std::unique_ptr<guarded_bytes>> words;
    bool ok = false;
    copy_options options;
};

parsed parse_words(const std::vector<std::string>& words) {
    parsed p;
    std::vector<char*> argv{const_cast<char*>("korvane-dd")};
    for (const std::string& w : words) {
        p.words.push_back(std::make_unique<guarded_bytes>(w + '\0'));
        argv.push_back(p.words.back()->data());
    }
    p.ok = parse_operands(int(argv.size()), argv.data(), p.options);
    return p;
}

std::string or_absent(const char* path) { return path != nullptr ? path : "<absent>"; }

struct number_case {
    const char* operands;  // blank-separated, so no case has a blank inside an operand
    std::int32_t bs, seek, skip;
    std::int64_t start, total;
    bool offset_given;
};

std::vector<std::string> words_of(const char* text) {
    std::vector<std::string> words;
    std::string w;
    for (const char* p = text;; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!w.empty()) words.push_back(w);
            w.clear();
            if (*p == '\0') break;
        } else {
            w += *p;
        }
    }
    return words;
}

const number_case number_cases[] = {
    // operands                          bs    seek  skip  start total offset
    {"",                                 4096, 0,    0,    0,    0,    false},  // defaults
    {"bs=512 skip=2",                    512,  0,    2,    0,    0,    false},
    {"skip=2 bs=512",                    512,  0,    2,    0,    0,    false},  // order free
    {"bs=4k",                            4,    0,    0,    0,    0,    false},  // no suffixes
    {"bs=0x200",                         0,    0,    0,    0,    0,    false},  // stops at x
    {"bs=junk",                          0,    0,    0,    0,    0,    false},  // no digits
    {"bs=",                              0,    0,    0,    0,    0,    false},
    {"bs=+77 seek=-1",                   77,   -1,   0,    0,    0,    false},  // signs
    {"bs=\t\n\v\f\r12",                  12,   0,    0,    0,    0,    false},  // leading blanks
    {"bs=--5",                           0,    0,    0,    0,    0,    false},  // one sign only
    {"skip=2147483647",                  4096, 0,    2147483647, 0, 0,   false},
    {"skip=2147483648",                  4096, 0,    2147483647, 0, 0,   false},  // clamps
    {"skip=4294967297",                  4096, 0,    2147483647, 0, 0,   false},  // never wraps to 1
    {"skip=99999999999999999999999",     4096, 0,    2147483647, 0, 0,   false},
    {"seek=-2147483648",                 4096, -2147483648, 0, 0, 0,     false},
    {"seek=-2147483649",                 4096, -2147483648, 0, 0, 0,     false},
    {"bs=1 bs=2 bs=3",                   3,    0,    0,    0,    0,    false},  // last wins
    {"offset=100,2000",                  4096, 0,    0,    100,  2000, true},
    {"offset=100:2000",                  4096, 0,    0,    100,  2000, true},   // any separator
    {"offset=100,,2000",                 4096, 0,    0,    100,  0,    true},   // one skipped only
    {"offset=x,5",                       4096, 0,    0,    0,    0,    true},   // x is skipped
    {"offset=,5",                        4096, 0,    0,    0,    5,    true},
    {"offset=100",                       4096, 0,    0,    100,  0,    true},   // nothing to skip
    {"offset=",                          4096, 0,    0,    0,    0,    true},
    // A job's bytes are 64-bit: past 2 and 4 GiB they neither clamp nor
    // wrap, and past the 64-bit range they saturate.
    {"offset=-5,99999999999",            4096, 0,    0,    -5,   99999999999, true},
    {"offset=2147483648,3221225472",     4096, 0,    0,    2147483648, 3221225472, true},
    {"offset=4294967297,4294967296",     4096, 0,    0,    4294967297, 4294967296, true},
    {"offset=9223372036854775807,9223372036854775808", 4096, 0, 0, INT64_MAX, INT64_MAX, true},
    {"offset=-9223372036854775808,-99999999999999999999", 4096, 0, 0, INT64_MIN, INT64_MIN, true},
    {"offset=+5368709120:\t5368709121",  4096, 0,    0,    5368709120, 5368709121, true},  // blanks, signs
    {"bs=4294967296 skip=5368709120",    2147483647, 0, 2147483647, 0, 0, false},  // blocks stay 32-bit
    {"offset=1,2 offset=3,4",            4096, 0,    0,    3,    4,    true},
};

TEST(Options, NumbersFollowTheDecimalConversion) {
    for (const number_case& c : number_cases) {
        SCOPED_TRACE(c.operands);
        const parsed p = parse_words(words_of(c.operands));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.options.bs, c.bs);
        EXPECT_EQ(p.options.seek, c.seek);
        EXPECT_EQ(p.options.skip, c.skip);
        EXPECT_EQ(p.options.start, c.start);
        EXPECT_EQ(p.options.total, c.total);
        EXPECT_EQ(p.options.offset_given, c.offset_given);
    }
}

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
        EXPECT_FALSE(parse_words(words).ok) << (words.empty() ? "" : words.back());
    }
}

TEST(Options, UsageTextAndStatus) {
    const char* argv[] = {"korvane-dd", "bs=1", "--help", nullptr};
    EXPECT_EXIT(parse(3, const_cast<char**>(argv)), testing::ExitedWithCode(255),
                "^Usage: korvane-dd \\[if=<file>\\] \\[of=<file>\\] \\[offset=start,total\\]\n"
                "                  \\[bs=<bytes>\\] \\[seek=<blocks>\\] \\[skip=<blocks>\\]\n$");
}

}  // namespace
