// SPDX-License-Identifier: MIT
// The pipe-page arithmetic, worked by hand for 4 KiB pages: what the last
// page holds after a write, and the part of a span that writes of blocks
// would put into a part-full last page. (Against real pipes, the tool's
// copies into pipes are held to a plain block writer: into_pipes_test.cpp.)
#include "pipe_pages.h"

#include <gtest/gtest.h>

namespace {

constexpr std::size_t page = 4096;

TEST(PipePages, LastPageAfterAWrite) {
    struct row {
        std::size_t tail, size, after;
    } rows[] = {
        {0, 0, 0},                   // nothing written: nothing changes
        {100, 0, 100},
        {0, 100, 100},               // a first page of its own
        {100, 200, 300},             // merged into the page
        {100, 3996, 0},              // merged, and the page full
        {100, 3997, 3997},           // does not fit: a page of its own
        {100, page, 0},              // whole pages only
        {100, page + 200, 0},        // the odd part merged, then a full page last
        {100, page + 3996, 0},       // the odd part fills the page exactly: merged
        {4000, page + 200, 200},     // the odd part does not fit: pages of its own, 200 in the last
        {0, 2 * page + 5, 5},
        {page - 1, 1, 0},            // the last byte of a page
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.tail << " held, " << r.size << " written");
        EXPECT_EQ(pipe_tail(r.tail, r.size, page), r.after);
    }
}

TEST(PipePages, TopUpOfAPartFullPage) {
    struct row {
        std::size_t tail, size, bs, first;
    } rows[] = {
        {0, 1000, 100, 0},                    // no page to top up
        {100, 500, 200, 500},                 // all of it fits
        {100, 5000, 200, 3800},               // the blocks that fit in 3996
        {100, 5000, 3996, 3996},              // one block fills it
        {100, 5000, 4000, 0},                 // a block that fits no more
        {100, 10000, page + 100, page + 100}, // a block whose part past its page fits
        {100, 10000, page + 3996, page + 3996}, // ... exactly filling the page
        {4000, 10000, page + 100, 0},         // ... and one whose part does not
        {100, 10000, 2 * page, 0},            // whole pages: nothing merges
        {100, 3000, 131073, 3000},            // a span shorter than a block, which fits
        {page - 1, 10, 1, 1},                 // single bytes: one fits
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.tail << " held, " << r.size << " bytes in blocks of " << r.bs);
        EXPECT_EQ(top_up(r.tail, r.size, r.bs, page), r.first);
    }
}

}  // namespace
