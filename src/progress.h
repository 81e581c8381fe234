// SPDX-License-Identifier: MIT
// Which whole-number percentages of the job reach the splash screen, and when.
#pragma once

#include <cstdint>

#include "splash_channel.h"

using progress_sink = void (*)(std::int32_t percentage);

// done / total, divided in double precision and rounded to single.
float fraction(std::int64_t done, std::int64_t total);

// fraction × 100 in single precision, truncated; saturates at the int32 limits.
std::int32_t percentage(float fraction);

// True once `fraction` has moved at least 0.01 past `last_fraction` (compared in double).
bool step_reached(float fraction, float last_fraction);

// Sends the starting percentage of the job; nothing at all when `total` is 0.
void progress_start(std::int64_t start, std::int64_t total, progress_sink send = send_progress);

// After each chunk: sends the percentage when the job has moved on a step since the last one.
void progress_chunk(std::int64_t start, std::int64_t copied, std::int64_t total,
                    progress_sink send = send_progress);
