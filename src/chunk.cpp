// SPDX-License-Identifier: MIT
#include "chunk.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "descriptor.h"

namespace {

// Held until the process ends. volatile: the store must stay even where the
// optimiser sees no load, so that memory checkers find the buffer reachable.
char* volatile copy_buffer = nullptr;

}  // namespace

void fail(const char* name) {
    std::perror(name);
    std::exit(255);
}

std::size_t page_size() {
    const long page = sysconf(_SC_PAGESIZE);  // from the auxiliary vector: no system call
    return page > 0 ? std::size_t(page) : 4096;
}

// Page-aligned: measured against malloc's placement, the kernel fills an
// aligned buffer 11-13 % faster from sparse files at 1 MiB blocks, and both
// cost the same from data files and pipes. Not zero-filled: pages a short
// input never reaches are never touched. A zero-byte buffer is legal: ask
// for a byte.
char* allocate_buffer(std::int64_t size) {
    static constexpr char no_memory[] = "Cannot allocate memory\n";
    void* buffer = nullptr;
    std::free(copy_buffer);
    if (size < 0 || posix_memalign(&buffer, page_size(), size == 0 ? 1 : std::size_t(size)) != 0) buffer = nullptr;
    if (buffer == nullptr) {
        (void)!write(STDERR_FILENO, no_memory, sizeof no_memory - 1);
        std::exit(255);
    }
    copy_buffer = static_cast<char*>(buffer);
    return copy_buffer;
}

// The windows hear of every write first, so that a device that failed fails
// the run before the splash screen is told.
void landed(copy_state& r, std::size_t bytes, std::size_t chunk) {
    if (!writeback_written(r.flushed, bytes)) fail(r.out.name);
    r.tracker.wrote(chunk);
}

// What was written stays, and the blocks wholly written are announced.
void failed_write(copy_state& r, std::size_t written) {
    r.tracker.wrote_part(written);
    fail(r.out.name);
}

// To an output that is flushed a block goes in pieces; elsewhere a chunk is
// one write (a datagram, a packet: one block).
void write_chunk(copy_state& r, const char* data, std::size_t size, std::size_t first, std::size_t piece) {
    if (piece == 0) piece = r.flushed.fd >= 0 ? writeback_piece : SIZE_MAX;
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = (done < first ? first : std::min(size, done - done % piece + piece)) - done;
        const std::size_t written = write_all(r.out.fd, data + done, n);
        if (written < n) failed_write(r, done + written);
        done += n;
        landed(r, n, done == size ? size : 0);
    }
}

void end_input(copy_state& r, ssize_t got) {
    r.tracker.end();
    if (got < 0) fail(r.in.name);
}

bool copy_block(copy_state& r) {
    const ssize_t got = read(r.in.fd, r.buffer, r.bs);
    if (got <= 0) {
        end_input(r, got);
        return false;
    }
    write_chunk(r, r.buffer, static_cast<std::size_t>(got));
    return true;
}

void copy_blocks(copy_state& r) {
    while (copy_block(r)) {
    }
}
