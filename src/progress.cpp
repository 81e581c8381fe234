// SPDX-License-Identifier: MIT
#include "progress.h"

#include <algorithm>

namespace {

// The arithmetic below is IEEE single and double precision with rounding to
// nearest, on every unit. Soft-float and SSE units do that as they are; the
// x87 unit (i686 without SSE2) keeps every result to 64 bits of mantissa in
// its registers: a quotient or a sum rounded there, then again when stored
// as a double, can differ from the one rounding a double unit makes, and a
// value kept in a register is wider than its type. So there it is told to
// round to 53 bits while the arithmetic runs, and every result is stored at
// its type's width before it is used.
#if defined(__i386__) && !defined(__SSE2_MATH__)
class ieee_rounding {
public:
    ieee_rounding() {
        __asm__ volatile("fnstcw %0" : "=m"(saved_)::"memory");
        const unsigned short doubles = static_cast<unsigned short>((saved_ & ~0x300) | 0x200);
        __asm__ volatile("fldcw %0" ::"m"(doubles) : "memory");
    }
    ~ieee_rounding() { __asm__ volatile("fldcw %0" ::"m"(saved_) : "memory"); }
    ieee_rounding(const ieee_rounding&) = delete;
    ieee_rounding& operator=(const ieee_rounding&) = delete;

private:
    unsigned short saved_;
};

template <typename T>
T stored(T value) {
    volatile T at_width = value;
    return at_width;
}
#else
struct ieee_rounding {
    ieee_rounding() {}  // nothing to set: the unit rounds as IEEE says
};

template <typename T>
T stored(T value) {
    return value;
}
#endif

}  // namespace

float fraction(std::int64_t done, std::int64_t total) {
    const ieee_rounding rounding;
    const double quotient = stored(stored(static_cast<double>(done)) / stored(static_cast<double>(total)));
    return stored(static_cast<float>(quotient));
}

std::int32_t percentage(float fraction) {
    const ieee_rounding rounding;
    const float scaled = stored(stored(fraction) * 100.0f);
    if (scaled >= 2147483648.0f) return INT32_MAX;
    if (scaled <= -2147483648.0f) return INT32_MIN;
    return static_cast<std::int32_t>(scaled);
}

// The single-precision fraction is widened before the double-precision 0.01 is
// added, so a move of exactly one hundredth can fall just short: the splash
// screen's numbers follow this arithmetic.
bool step_reached(float fraction, float last_fraction) {
    const ieee_rounding rounding;
    return stored(static_cast<double>(fraction)) >= stored(stored(static_cast<double>(last_fraction)) + 0.01);
}

std::int64_t job_done(std::int64_t start, std::int64_t copied) {
    return start > INT64_MAX - copied ? INT64_MAX : start + copied;
}

void job_progress::begin() {
    if (total_ != 0) announce(start_);  // sent whatever its value: no step applies
}

// A count at the 64-bit limit is where next_step_ says "none" too: it is
// told only where it passes the step.
void job_progress::chunk(std::int64_t copied) {
    const std::int64_t done = job_done(start_, copied);
    if (done >= next_step_ && (next_step_ != INT64_MAX || passes(done))) announce(done);
}

bool job_progress::passes(std::int64_t done) const {
    return step_reached(fraction(done, total_), last_fraction_);
}

// The smallest count from `from` on that passes the step, or INT64_MAX.
// For a positive total the fraction never falls as the count grows (every
// conversion and the division round monotonically), so whether a count
// passes is false up to some count and true from there on: each chunk then
// costs one comparison, and the division is done only around a message.
// For a negative total fractions only fall, and no later count passes.
std::int64_t job_progress::first_passing(std::int64_t from) const {
    if (total_ < 0) return INT64_MAX;
    // Gallop up in doubling strides, from a hundredth of the job, to a count
    // that passes...
    std::int64_t lo = from;
    std::int64_t hi = from;
    std::int64_t stride = total_ / 100 + 1;
    while (!passes(hi)) {
        if (hi == INT64_MAX) return INT64_MAX;
        lo = hi + 1;
        hi = hi > INT64_MAX - stride ? INT64_MAX : hi + stride;
        if (stride <= INT64_MAX / 2) stride *= 2;
    }
    // ...then halve the gap: every count below lo fails and hi passes.
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (passes(mid)) hi = mid;
        else lo = mid + 1;
    }
    return hi;
}

void job_progress::announce(std::int64_t done) {
    last_fraction_ = fraction(done, total_);
    send_(percentage(last_fraction_));
    next_step_ = done == INT64_MAX ? INT64_MAX : first_passing(done + 1);
}

// From an input whose reads fill every block until the end, one block at a
// time: a write may end inside a block, and that block is told once it is
// whole, or at the end as the short last one. From any other input, a read
// or move of n bytes took all the input held, or stopped at the whole
// blocks it asked for: reads of `bs` would have given n / bs chunks of
// `bs`, then one short chunk of the rest (one read is the case n <= bs).
void tracked_copy::wrote(std::size_t bytes) {
    if (by_blocks_) {
        pending_ += bytes;
        pending_ -= tell_blocks(pending_);
    } else if (const std::size_t rest = bytes - tell_blocks(bytes); rest > 0) {
        tell(rest);
    }
}

void tracked_copy::wrote_part(std::size_t bytes) {
    if (by_blocks_) wrote(bytes);
    else tell_blocks(bytes);
}

void tracked_copy::end() {
    if (pending_ > 0) tell(pending_);
    pending_ = 0;
}

// Tells the whole blocks in `bytes`; returns how many bytes they hold. The
// blocks before the one at which a message is due pass no step: they are
// counted together, and only that one is told on its own, so that a span
// of small blocks costs what one block does.
std::size_t tracked_copy::tell_blocks(std::size_t bytes) {
    const std::size_t blocks = bytes / bs_;
    for (std::size_t told = 0; told < blocks;) {
        const std::int64_t done = job_done(job_.start(), copied_);
        const std::int64_t next = job_.next_step();
        const std::uint64_t gap = next > done ? std::uint64_t(next) - std::uint64_t(done) : 0;
        const std::size_t quiet = gap > 0 ? std::size_t(std::min<std::uint64_t>((gap - 1) / bs_, blocks - told)) : 0;
        copied_ += static_cast<std::int64_t>(quiet * bs_);
        told += quiet;
        if (told < blocks) {
            tell(bs_);
            ++told;
        }
    }
    return blocks * bs_;
}

void tracked_copy::tell(std::size_t bytes) {
    copied_ += static_cast<std::int64_t>(bytes);
    job_.chunk(copied_);
}
