// SPDX-License-Identifier: MIT
// Which whole-number percentages of the job reach the splash screen, and when.
#pragma once

#include <cstddef>
#include <cstdint>

#include "splash_channel.h"

using progress_sink = void (*)(std::int32_t percentage);

// done / total, divided in double precision and rounded to single.
float fraction(std::int64_t done, std::int64_t total);

// fraction × 100 in single precision, truncated; saturates at the int32 limits.
std::int32_t percentage(float fraction);

// True once `fraction` has moved at least 0.01 past `last_fraction` (compared in double).
bool step_reached(float fraction, float last_fraction);

// The job's bytes done: `start` + `copied` (never negative), saturating at
// the 64-bit limit where a start near it would pass it.
std::int64_t job_done(std::int64_t start, std::int64_t copied);

// The percentages one job sends: `start` of its `total` bytes were done
// before this run.
class job_progress {
public:
    job_progress(std::int64_t start, std::int64_t total, progress_sink send = send_progress)
        : start_(start), total_(total), send_(send) {}

    // Sends the starting percentage; nothing at all when `total` is 0.
    void begin();

    // After each chunk, `copied` bytes into this run: sends the percentage
    // when the job has moved on a step since the last one.
    void chunk(std::int64_t copied);

    // The first count of done bytes (start + copied) at which a message is
    // due; INT64_MAX while none can be.
    std::int64_t next_step() const { return next_step_; }
    std::int64_t start() const { return start_; }

private:
    bool passes(std::int64_t done) const;
    std::int64_t first_passing(std::int64_t from) const;
    void announce(std::int64_t done);
    std::int64_t start_, total_;
    progress_sink send_;
    float last_fraction_ = 0.0f;
    std::int64_t next_step_ = INT64_MAX;
};

// What the splash screen is told of a copy: the chunks that reads of `bs`
// bytes would have given, each once it is wholly written. `by_blocks`: the
// input's reads fill every block until its end.
class tracked_copy {
public:
    tracked_copy(std::int64_t start, std::int64_t total, std::size_t bs, bool by_blocks,
                 progress_sink send = send_progress)
        : job_(start, total, send), bs_(bs == 0 ? 1 : bs), by_blocks_(by_blocks) {}

    // Sends the job's starting percentage.
    void begin() { job_.begin(); }

    // `bytes` more are written: what one read, span, batch or move took.
    void wrote(std::size_t bytes);

    // Before a failed write reports: the chunks wholly written by now, of
    // the `bytes` it and the writes of the same read got out. A chunk
    // written in part is not told.
    void wrote_part(std::size_t bytes);

    // The input has ended, or failed after a short last block.
    void end();

private:
    std::size_t tell_blocks(std::size_t bytes);
    void tell(std::size_t bytes);
    job_progress job_;
    std::int64_t copied_ = 0;
    std::size_t bs_, pending_ = 0;
    bool by_blocks_;
};
