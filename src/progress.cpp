#include "progress.h"

namespace {

float last_fraction = 0.0f;

}  // namespace

float fraction(std::int64_t done, std::int64_t total) {
    return static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
}

std::int32_t percentage(float fraction) {
    const float scaled = fraction * 100.0f;
    if (scaled >= 2147483648.0f) return INT32_MAX;
    if (scaled <= -2147483648.0f) return INT32_MIN;
    return static_cast<std::int32_t>(scaled);
}

// The single-precision fraction is widened before the double-precision 0.01 is
// added, so a move of exactly one hundredth can fall just short: that is the
// arithmetic the splash screen's numbers have always followed.
bool step_reached(float fraction, float last_fraction) {
    return static_cast<double>(fraction) >= static_cast<double>(last_fraction) + 0.01;
}

void progress_start(std::int64_t start, std::int64_t total, progress_sink send) {
    if (total == 0) return;
    last_fraction = fraction(start, total);
    send(percentage(last_fraction));
}

void progress_chunk(std::int64_t start, std::int64_t copied, std::int64_t total,
                    progress_sink send) {
    if (total == 0) return;
    const float now = fraction(start + copied, total);
    if (!step_reached(now, last_fraction)) return;
    last_fraction = now;
    send(percentage(now));
}
