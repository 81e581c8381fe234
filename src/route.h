// SPDX-License-Identifier: MIT
// What the input and the output are, and the plan of a run: how the bytes
// go from one to the other so that reads of `bs` would give what they give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

#include "batch.h"
#include "look.h"

struct stream {
    int fd;
    const char* name;  // the path, or <stdin> / <stdout>
    struct stat st;    // all zero when fstat failed
    bool opened;       // opened by the run from a path (if=, of=), not a standard stream
    off_t start;       // the byte the run starts at (skip=, seek=); -1: a standard stream, wherever it stands
};

stream examine(int fd, const char* name, bool opened = false, off_t start = -1);

// Regular files that report a size, and block devices, fill every block.
bool fills_blocks(const stream& s);

// A pipe or FIFO: a read returns what it holds.
bool piped(const stream& s);

// How the bytes go from `in` to `out`:
// - blocks: a read of `bs`, then a write of what it gave;
// - batches: moved through a pipe, never through this process;
// - spans: read and written through the buffer in spans of many blocks,
//   into a pipe that merges them as it would the blocks.
enum class route { blocks, batches, spans };

// `from_splash`: the input is the splash FIFO, read block by block.
route choose_route(const stream& in, const stream& out, std::size_t bs, bool from_splash);

// The bytes one batch asks for, from a pipe of `room` bytes.
std::size_t batch_request(std::size_t bs, std::size_t room, bool from_pipe);

// What one run does, with the pipes it needs open.
struct copy_plan {
    route way;
    batch_pipe batches;       // batches: the pipe (request 0: block by block)
    pipe_look look;           // spans from a pipe: the look at it
    std::size_t span;         // spans: what one read or look asks for
    std::size_t buffer;       // the buffer's size
    std::int64_t window;      // the writeback window
};

// The plan for a copy of `bs`-byte blocks; a route whose pipes cannot be
// had becomes blocks.
copy_plan plan_copy(const stream& in, const stream& out, std::size_t bs, bool from_splash);
