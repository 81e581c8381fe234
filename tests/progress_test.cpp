// SPDX-License-Identifier: MIT
#include "progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "tool.h"

namespace {

std::vector<std::int32_t> sent;
void collect(std::int32_t p) { sent.push_back(p); }

// Runs the tracker over an input read in equal chunks (the last one short).
std::vector<std::int32_t> track(std::int64_t start, std::int64_t total, std::int64_t size,
                                std::int64_t chunk) {
    sent.clear();
    job_progress job(start, total, collect);
    job.begin();
    for (std::int64_t copied = 0; copied < size;) {
        copied += std::min(chunk, size - copied);
        job.chunk(copied);
    }
    return sent;
}

TEST(Progress, FractionAndPercentage) {
    struct row {
        std::int64_t done, total;
        std::int32_t percent;
    } rows[] = {
        {0, 100, 0},
        {53, 100, 52},        // 0.53f × 100 lies just below 53
        {1, 100, 1},
        {150, 100, 150},      // not clamped to 100
        {-5, 100, -5},        // nor to 0
        {1, 3, 33},
        {1048576, 1048576, 100},
        {2147483647, 1, INT32_MAX},   // saturates
        {-2147483647, 1, INT32_MIN},
        {std::int64_t(1) << 40, 1, INT32_MAX},
        {std::int64_t(5) << 32, std::int64_t(10) << 32, 50},  // 64-bit sums divide right
        // Above 2^24, where a single-precision division already rounds its
        // operands: 17999999 / 100000007 = 0.17999997740..., nearest float
        // 0.179999977350, × 100 = 17.9999981 → 17 (dividing in single gives 18);
        // 15000001 / 100000007 = 0.14999999950..., nearest float 0.150000006,
        // × 100 = 15.0000010 → 15 (in single: 14).
        {17999999, 100000007, 17},
        {15000001, 100000007, 15},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.done);
        EXPECT_EQ(percentage(fraction(r.done, r.total)), r.percent);
    }
}

TEST(Progress, OneHundredthInSinglePrecisionFallsShortOfTheStep) {
    EXPECT_FALSE(step_reached(fraction(1, 100), 0.0f));
    EXPECT_TRUE(step_reached(fraction(2, 100), 0.0f));
    EXPECT_FALSE(step_reached(1.0f, 0.99609375f));     // the last chunk of a 1 MiB run
    EXPECT_FALSE(step_reached(0.5f, 0.6f));            // going back never sends
    EXPECT_TRUE(step_reached(0x1p50f, 0x1p50f));       // the hundredth rounds away: a step reached exactly
}

TEST(Progress, MebibyteInPagesSkipsFifteenPercentages) {
    const std::vector<std::int32_t> got = track(0, 1048576, 1048576, 4096);
    EXPECT_EQ(got.size(), 86u);
    EXPECT_EQ(got, percentages_except(0, 100, mebibyte_never_sent));
}

TEST(Progress, ChunkCountsWhenTheStepIsPassed) {
    // One byte a chunk: messages after bytes 2, 4, 5, 7, 9, 11 and 13 carry those numbers.
    const std::vector<std::int32_t> got = track(0, 100, 100, 1);
    const std::vector<std::int32_t> head(got.begin(), got.begin() + 8);
    EXPECT_EQ(head, (std::vector<std::int32_t>{0, 2, 4, 5, 7, 9, 11, 13}));
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_LT(got.size(), 101u);
}

TEST(Progress, OffsetRuns) {
    struct row {
        std::int64_t start, total, size, chunk;
        std::vector<std::int32_t> sent;
    } rows[] = {
        {53, 100, 0, 1, {52}},
        {50, 200, 100, 100, {25, 75}},
        {0, 100, 150, 150, {0, 150}},        // input longer than the job
        {-50, 100, 0, 1, {-50}},
        {0, 0, 100, 10, {}},                 // no total: nothing at all
        {10, 0, 100, 10, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.start);
        EXPECT_EQ(track(r.start, r.total, r.size, r.chunk), r.sent);
    }
}

TEST(Progress, StartBeyondTheInt32RangeSaturates) {
    // 4 GiB + 4 KiB of a 1-byte job: the sum is formed in 64 bits, the percentage saturates.
    EXPECT_EQ(track(INT32_MAX, 1, 4096, 4096), (std::vector<std::int32_t>{INT32_MAX, INT32_MAX}));
}

// Near the 64-bit limit the bytes done saturate there, never wrap to a
// negative count (a sanitizer build sees any overflow): a job done stays
// at 100, and one far past its total at the saturated percentage.
TEST(Progress, StartNearTheInt64LimitSaturates) {
    EXPECT_EQ(job_done(INT64_MAX - 5, 10), INT64_MAX);
    EXPECT_EQ(job_done(INT64_MAX - 10, 10), INT64_MAX);
    EXPECT_EQ(job_done(INT64_MAX - 11, 10), INT64_MAX - 1);
    EXPECT_EQ(job_done(INT64_MIN, 10), INT64_MIN + 10);
    EXPECT_EQ(track(INT64_MAX - 1000, INT64_MAX, 1 << 20, 4096), (std::vector<std::int32_t>{100}));
    EXPECT_EQ(track(INT64_MAX, INT64_MAX, 8192, 1), (std::vector<std::int32_t>{100}));
    // There the hundredth rounds away, so each chunk reaches a step, as at 2^31 above.
    EXPECT_EQ(track(INT64_MAX, 1, 8192, 4096), (std::vector<std::int32_t>{INT32_MAX, INT32_MAX, INT32_MAX}));
    EXPECT_EQ(track(INT64_MAX / 2 - 4096, INT64_MAX, 1 << 20, 4096), (std::vector<std::int32_t>{50}));
}

// The rule as first written: work out the fraction after every chunk and
// send when it has passed the step. The tracker must agree with it exactly.
std::vector<std::int32_t> by_every_chunk(std::int64_t start, std::int64_t total,
                                         const std::vector<std::int64_t>& chunks) {
    std::vector<std::int32_t> want;
    if (total == 0) return want;
    float last = fraction(start, total);
    want.push_back(percentage(last));
    std::int64_t copied = 0;
    for (std::int64_t chunk : chunks) {
        copied += chunk;
        const float now = fraction(start + copied, total);
        if (step_reached(now, last)) {
            last = now;
            want.push_back(percentage(now));
        }
    }
    return want;
}

// Numbers drawn from a seed: the same cases on every run and every CPU.
class xorshift {
public:
    explicit xorshift(std::uint64_t seed) : state_(seed) {}
    // The next number in [0, below).
    std::int64_t operator()(std::int64_t below) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<std::int64_t>(state_ % static_cast<std::uint64_t>(below));
    }

private:
    std::uint64_t state_;
};

std::vector<std::int32_t> track_by_every_chunk(std::int64_t start, std::int64_t total,
                                               std::int64_t size, std::int64_t chunk) {
    std::vector<std::int64_t> chunks;
    for (std::int64_t copied = 0; copied < size; copied += chunks.back()) chunks.push_back(std::min(chunk, size - copied));
    return by_every_chunk(start, total, chunks);
}

TEST(Progress, AgreesWithTheChunkByChunkRule) {
    xorshift next(0x9e3779b97f4a7c15u);
    const std::int64_t totals[] = {1, 3, 100, 101, 4096, 1048576, 999983, 2147483647,
                                   std::int64_t(5) << 32, -100, -1048576};
    for (std::int64_t total : totals) {
        for (int i = 0; i < 40; ++i) {
            const std::int64_t magnitude = total < 0 ? -total : total;
            const std::int64_t start = next(3) == 0 ? -next(magnitude + 1) : next(magnitude + 1);
            const std::int64_t size = next(magnitude * 2 + 2);
            const std::int64_t chunk = 1 + (next(2) == 0 ? next(64) : next(magnitude / 50 + 1));
            if (size / chunk > 200000) continue;  // keep the reference quick
            SCOPED_TRACE(testing::Message() << start << " " << total << " " << size << " " << chunk);
            EXPECT_EQ(track(start, total, size, chunk), track_by_every_chunk(start, total, size, chunk));
        }
    }
    // A byte a chunk: every count ends a chunk, so the first count that
    // passes each step must be found exactly, not one past it.
    for (std::int64_t total : {7, 100, 1000, 4096, 10007, 65536, 150001}) {
        SCOPED_TRACE(testing::Message() << "a byte a chunk of " << total);
        EXPECT_EQ(track(0, total, total, 1), track_by_every_chunk(0, total, total, 1));
    }
}

// The copy's tracker, told what each read, span or move wrote (sizes of
// all kinds, across blocks), sends what telling every chunk that reads of
// `bs` give would send: from an input that fills its blocks, whole blocks,
// then the short last one at the end; from any other, each read of n bytes
// as n / bs blocks and one short chunk of the rest. A write that fails part-
// way tells the whole chunks it got out, and nothing at the end.
TEST(Progress, TrackedCopyTellsTheChunksOfReadsOfTheBlockSize) {
    xorshift next(0x2545f4914f6cdd1du);
    const std::int64_t totals[] = {1, 100, 4096, 1048576, 999983, 2147483647, std::int64_t(5) << 32, -4096, 0};
    for (std::int64_t total : totals) {
        for (int i = 0; i < 60; ++i) {
            const std::int64_t magnitude = total < 0 ? -total : total;
            const std::int64_t start = next(4) == 0 ? -next(magnitude + 1) : next(magnitude + 1);
            const std::int64_t bs = 1 + (next(2) == 0 ? next(5000) : next(magnitude / 20 + 1));
            const bool by_blocks = next(2) == 0, fails = next(3) == 0;
            std::vector<std::int64_t> writes(1 + std::size_t(next(12)));
            // A write of up to 1 GiB: what one call takes on a 32-bit board too.
            for (std::int64_t& n : writes)
                n = std::min<std::int64_t>(next(4) == 0 ? bs * (1 + next(40)) : 1 + next(bs * 3 + 300), 1 << 30);
            const std::int64_t part = next(writes.back() + 1);  // what a failing last write got out
            if (fails) writes.back() = part;
            // What telling every chunk gives.
            std::vector<std::int64_t> chunks;
            std::int64_t pending = 0;
            for (std::int64_t n : writes) {
                n += pending;
                for (; n >= bs; n -= bs) chunks.push_back(bs);
                pending = by_blocks ? n : 0;
                if (!by_blocks && n > 0) chunks.push_back(n);
            }
            if (fails && !by_blocks && part % bs > 0) chunks.pop_back();  // not wholly written
            if (by_blocks && !fails && pending > 0) chunks.push_back(pending);
            if (chunks.size() > 300000) continue;  // keep the reference quick
            SCOPED_TRACE(testing::Message() << start << " " << total << " bs=" << bs << (by_blocks ? ", by blocks" : "")
                                            << (fails ? ", failing" : "") << ", " << writes.size() << " writes");
            sent.clear();
            tracked_copy tracker(start, total, std::size_t(bs), by_blocks, collect);
            tracker.begin();
            for (std::size_t w = 0; w < writes.size(); ++w) {
                if (fails && w + 1 == writes.size()) tracker.wrote_part(std::size_t(writes[w]));
                else tracker.wrote(std::size_t(writes[w]));
            }
            if (!fails) tracker.end();
            EXPECT_EQ(sent, by_every_chunk(start, total, chunks));
        }
    }
}

}  // namespace
