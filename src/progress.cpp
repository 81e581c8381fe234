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

float last_fraction = 0.0f;
// The first count of done bytes whose fraction passes the step after
// last_fraction; never reached while no message can be due.
std::int64_t next_step = INT64_MAX;

// Called from two loops; one copy keeps the binary a page smaller.
[[gnu::noinline]] bool passes(std::int64_t done, std::int64_t total) {
    return step_reached(fraction(done, total), last_fraction);
}

// The smallest count from `from` on that passes the step, or INT64_MAX.
// For a positive total the fraction never falls as the count grows (every
// conversion and the division round monotonically), so whether a count
// passes is false up to some count and true from there on: each chunk then
// costs one comparison, and the division is done only around a message.
// For a negative total fractions only fall, and no later count passes.
std::int64_t first_passing(std::int64_t from, std::int64_t total) {
    if (total < 0) return INT64_MAX;
    // Gallop up in doubling strides, from a hundredth of the job, to a count
    // that passes...
    std::int64_t lo = from;
    std::int64_t hi = from;
    std::int64_t stride = total / 100 + 1;
    while (!passes(hi, total)) {
        if (hi == INT64_MAX) return INT64_MAX;
        lo = hi + 1;
        hi = hi > INT64_MAX - stride ? INT64_MAX : hi + stride;
        if (stride <= INT64_MAX / 2) stride *= 2;
    }
    // ...then halve the gap: every count below lo fails and hi passes.
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (passes(mid, total)) hi = mid;
        else lo = mid + 1;
    }
    return hi;
}

void announce(std::int64_t done, std::int64_t total, progress_sink send) {
    last_fraction = fraction(done, total);
    send(percentage(last_fraction));
    next_step = first_passing(done + 1, total);
}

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
// added, so a move of exactly one hundredth can fall just short: that is the
// arithmetic the splash screen's numbers have always followed.
bool step_reached(float fraction, float last_fraction) {
    const ieee_rounding rounding;
    return stored(static_cast<double>(fraction)) >= stored(stored(static_cast<double>(last_fraction)) + 0.01);
}

void progress_start(std::int64_t start, std::int64_t total, progress_sink send) {
    next_step = INT64_MAX;
    if (total != 0) announce(start, total, send);  // sent whatever its value: no step applies
}

void progress_chunk(std::int64_t start, std::int64_t copied, std::int64_t total,
                    progress_sink send) {
    const std::int64_t done = start + copied;
    if (done >= next_step) announce(done, total, send);
}

[[gnu::noinline]] void tracked_copy::wrote(std::size_t bytes) {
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
        const std::int64_t done = start_ + copied_;
        const std::uint64_t gap = next_step > done ? std::uint64_t(next_step) - std::uint64_t(done) : 0;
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
    progress_chunk(start_, copied_, total_, send_);
}
