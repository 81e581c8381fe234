// SPDX-License-Identifier: MIT
// What the input and the output are, and what each takes: the rules that
// choose how a stream is copied, so that reads of `bs` would give it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

struct stream {
    int fd;
    const char* name;  // the path, or <stdin> / <stdout>
    struct stat st;    // all zero when fstat failed
};

stream examine(int fd, const char* name);

// Regular files that report a size, and block devices, fill every block.
bool fills_blocks(const stream& s);

// A pipe or FIFO: a read returns what it holds.
bool piped(const stream& s);

// An output that batches may be moved into.
bool takes_batches(const stream& s);

// An output pipe whose writes are kept apart (packet mode: O_DIRECT on its
// write end), each one a packet that a read takes alone.
bool keeps_packets(const stream& s);

// How the bytes go from `in` to `out`:
// - blocks: a read of `bs`, then a write of what it gave;
// - batches: moved through a pipe, never through this process;
// - spans: read and written through the buffer in spans of many blocks,
//   into a pipe that merges them as it would the blocks.
enum class route { blocks, batches, spans };

// `from_splash`: the input is the splash FIFO, read block by block. A `bs`
// of 0 reads nothing, and blocks do that.
route choose_route(const stream& in, const stream& out, std::size_t bs, bool from_splash);

// The bytes one batch asks for, from a pipe of `room` bytes: from an input
// pipe all the pipe holds, elsewhere whole blocks (all of it where a block
// is larger, or of 0 bytes).
std::size_t batch_request(std::size_t bs, std::size_t room, bool from_pipe);

// The most one write puts on the output: a batch (`request` bytes; 0 where
// batches are off) or a block, in pieces of `piece` where the output is
// flushed.
std::size_t largest_write(std::size_t request, std::size_t bs, std::size_t piece);

// What one read asks for on the spans route from an input that fills its
// blocks (as whole blocks, as a batch would): what a plain copy reads and
// writes at once, small enough that it is still in the cache when it is
// written.
constexpr std::size_t span_bytes = std::size_t(128) << 10;

// What the last page of a pipe holds after a write of `size` bytes, where
// it held `tail` of `page` (0: full, or no page): the write tops it up with
// its part past its whole pages where that part fits, and fills pages of
// its own with the rest. 0 when the last page is full.
std::size_t pipe_tail(std::size_t tail, std::size_t size, std::size_t page);

// The first of `size` bytes that writes of `bs`-byte blocks would put into
// a last page that holds `tail` of `page` bytes: the blocks that fit, or a
// block whose part past its whole pages fits (0: none, or no such page). Written alone, they
// top the page up as those writes would.
std::size_t top_up(std::size_t tail, std::size_t size, std::size_t bs, std::size_t page);

// The last page is not known: another writer's bytes were there first.
constexpr std::size_t unknown_tail = SIZE_MAX;
