// SPDX-License-Identifier: MIT
#include "writeback.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr std::int64_t mib = 1 << 20;

// The window leaves room for the window handed over, the current one and a
// batch written part-way: never more than max(8 MiB, 2 × bs) unflushed.
TEST(Writeback, WindowKeepsTheUnflushedBytesWithinTheBound) {
    struct row {
        std::int64_t bs, batch, window;
    } rows[] = {
        {512, mib, 3 * mib},          // batches of a pipe's capacity
        {4096, mib, 3 * mib},
        {4096, 4096, 4 * mib - 4096}, // block by block
        {mib, mib, 3 * mib},
        {4 * mib, 4 * mib, 0},        // every block is handed over at once
        {64 * mib, 64 * mib, 0},
        {0, 0, 4 * mib},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.bs);
        const std::int64_t window = writeback_window(r.bs, r.batch);
        EXPECT_EQ(window, r.window);
        EXPECT_LE(2 * window + 2 * r.batch, std::max(8 * mib, 2 * r.bs));
    }
}

TEST(Writeback, LargestWrite) {
    EXPECT_EQ(largest_write(0, 4096, 1 << 20), 4096u);       // batches off: a block
    EXPECT_EQ(largest_write(65536, 4096, 1 << 20), 65536u);  // a batch
    EXPECT_EQ(largest_write(0, 8 << 20, 1 << 20), 1u << 20);  // in pieces where flushed
}

}  // namespace
