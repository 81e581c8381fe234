// SPDX-License-Identifier: MIT
// What the copy's routes share: the run's state, and the steps every route
// is made of. A chunk (the bytes one read of the input gave) is written,
// handed to the windows and told to the splash screen; a block is a read of
// `bs` and its chunk, which every route ends with where its own way stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "progress.h"
#include "route.h"
#include "writeback.h"

// The two sides, the buffer, the plan, the windows and what the splash
// screen has been told.
struct copy_state {
    stream in, out;
    char* buffer;
    std::size_t bs;
    copy_plan plan;
    writeback flushed;
    tracked_copy tracker;
};

// perror(name), then exit 255.
[[noreturn]] void fail(const char* name);

// The machine's page size.
std::size_t page_size();

// A page-aligned buffer of `size` bytes, which replaces the last one (freed)
// and is held until the process ends; a size that cannot be had exits 255.
char* allocate_buffer(std::int64_t size);

// `bytes` more are on the output; `chunk`: the bytes of one read that they
// complete (0: none yet).
void landed(copy_state& r, std::size_t bytes, std::size_t chunk);

// A write that stopped short after `written` bytes of a chunk: exits 255.
[[noreturn]] void failed_write(copy_state& r, std::size_t written);

// One chunk from the buffer: written, handed to the windows, told. Its
// first `first` bytes go in one write, the rest in writes that end where
// pieces of `piece` end (0: the output's own).
void write_chunk(copy_state& r, const char* data, std::size_t size, std::size_t first = 0, std::size_t piece = 0);

// The input gave `got` <= 0: the last chunks are told; an error exits 255.
void end_input(copy_state& r, ssize_t got);

// One block: a read of `bs`, and a write of what it gave. False at the end.
bool copy_block(copy_state& r);

// Reads of `bs` until the input ends, each written as it came.
void copy_blocks(copy_state& r);
