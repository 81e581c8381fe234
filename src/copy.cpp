// SPDX-License-Identifier: MIT
#include "copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "descriptor.h"
#include "pipe_pages.h"
#include "progress.h"
#include "route.h"
#include "splash_channel.h"
#include "writeback.h"

// Positions beyond 2 GiB must neither wrap nor be refused by a 32-bit off_t.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

// Held until the process ends. volatile: the store must stay even where the
// optimiser sees no load, so that memory checkers find the buffer reachable.
char* volatile copy_buffer = nullptr;

[[noreturn]] void fail(const char* name) {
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
// for a byte. The buffer it replaces, if any, is freed.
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

// The byte position is formed in 64 bits: 32-bit blocks times a 32-bit block
// size always fits, so a large skip or seek never lands on a wrapped position.
off_t block_position(std::int32_t blocks, std::int32_t bs) {
    return static_cast<off_t>(static_cast<std::int64_t>(blocks) * bs);
}

void move_to_block(int fd, std::int32_t blocks, std::int32_t bs, const char* name) {
    if (blocks == 0) return;
    if (lseek(fd, block_position(blocks, bs), SEEK_SET) == -1) fail(name);
}

// The standard streams are used as they are, not through duplicates: a
// second descriptor on a regular file makes the kernel lock its position on
// every read and write, a few percent of the CPU at small blocks. A closed
// stream stays closed (nothing we open takes its number), so the first read
// or write on it fails.
stream open_input(const copy_options& o) {
    if (o.in_path == nullptr) return examine(STDIN_FILENO, "<stdin>");
    const int fd = open_above_std(o.in_path, O_RDONLY);
    if (fd == -1) fail(o.in_path);
    move_to_block(fd, o.skip, o.bs, o.in_path);
    return examine(fd, o.in_path, true);
}

stream open_output(const copy_options& o) {
    if (o.out_path == nullptr) return examine(STDOUT_FILENO, "<stdout>");
    const int fd = open_above_std(o.out_path, O_WRONLY | O_CREAT, 0666);
    if (fd == -1) fail(o.out_path);
    move_to_block(fd, o.seek, o.bs, o.out_path);
    return examine(fd, o.out_path, true);
}

// Spans read from a device as cat reads it: a readahead window twice the
// default was measured to take 3-6 % off the pipeline at bs=512. The output
// is flushed behind the copy in windows of the plan's size.
writeback open_windows(const copy_options& o, const stream& in, const stream& out, const copy_plan& plan) {
    if (plan.way == route::spans && !piped(in)) (void)posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return writeback_begin(out.fd, out.st, out.opened ? block_position(o.seek, o.bs) : -1, plan.window);
}

// What the copy loops share: the two sides, the buffer, the plan, the
// windows and what the splash screen has been told.
struct copy_state {
    stream in, out;
    char* buffer;
    std::size_t bs;
    copy_plan plan;
    writeback flushed;
    tracked_copy tracker;
};

// `bytes` more are on the output; `chunk`: the bytes of one read that they
// complete (0: none yet). The windows hear of every write first, so that a
// device that failed fails the run before the splash screen is told.
void landed(copy_state& r, std::size_t bytes, std::size_t chunk) {
    if (!writeback_written(r.flushed, bytes)) fail(r.out.name);
    r.tracker.wrote(chunk);
}

// Block by block from here on: the pipes are closed (they hold nothing now),
// and the windows are sized for writes of a block.
void batches_off(copy_state& r) {
    close_batch_pipe(r.plan.batches);
    writeback_resize(r.flushed, window_for(r.bs, 0));
}

// A write that stopped short: what was written stays, and the blocks wholly
// written are announced.
[[noreturn]] void failed_write(copy_state& r, std::size_t written) {
    r.tracker.wrote_part(written);
    fail(r.out.name);
}

// One chunk from the buffer: written, handed to the windows, told. Its
// first `first` bytes go in one write, the rest in writes that end where
// pieces of `piece` end (0: the output's own): to an output that is
// flushed a block goes in pieces; elsewhere a chunk is one write (a
// datagram, a packet: one block).
void write_chunk(copy_state& r, const char* data, std::size_t size, std::size_t first = 0, std::size_t piece = 0) {
    if (piece == 0) piece = r.flushed.fd >= 0 ? writeback_piece : SIZE_MAX;
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = (done < first ? first : std::min(size, done - done % piece + piece)) - done;
        const std::size_t written = write_all(r.out.fd, data + done, n);
        if (written < n) failed_write(r, done + written);
        done += n;
        landed(r, n, done == size ? size : 0);
    }
}

// After a read or a move of `got` bytes: false while the input goes on;
// else the chunks are told, and a failure reported.
bool ended(copy_state& r, ssize_t got) {
    if (got > 0) return false;
    r.tracker.end();
    if (got < 0) fail(r.in.name);
    return true;
}

// One block: a read of `bs`, and a write of what it gave. False at the end.
bool copy_block(copy_state& r) {
    const ssize_t got = read(r.in.fd, r.buffer, r.bs);
    if (ended(r, got)) return false;
    write_chunk(r, r.buffer, static_cast<std::size_t>(got));
    return true;
}

// Reads of `bs` until the input ends, each written as it came.
void copy_blocks(copy_state& r) {
    while (copy_block(r)) {
    }
}

// The rest of a batch, read back `bs` bytes at a time through the buffer and
// written, a chunk a read: as reads of the input would have taken it.
void read_back(copy_state& r) {
    for (ssize_t n; (n = batch_read(r.plan.batches, r.buffer, r.bs)) != 0;) {
        if (n < 0) fail(r.in.name);
        write_chunk(r, r.buffer, static_cast<std::size_t>(n));
    }
}

// Batches until the input ends (true), or until a side refuses them
// (false, with batches off: blocks take over). A sandbox's refusal counts
// only at a side's first move (each side is a call of its own to a filter:
// the input's move working says nothing of the output's).
bool copy_batches(copy_state& r) {
    batch_pipe& batches = r.plan.batches;
    for (;;) {
        const ssize_t got = batch_in(batches, r.in.fd);
        if (got < 0 && refused(errno, batches.moved_in)) {
            batches_off(r);  // an input whose file system moves no batches
            return false;
        }
        if (ended(r, got)) return true;
        const std::size_t size = static_cast<std::size_t>(got);
        std::size_t written = 0;
        // Each read of a pipe written in packet mode takes one packet, where a
        // move took them all: this batch is read back as reads of the input
        // would have taken it, and the rest of the input block by block.
        const bool packets = piped(r.in) && holds_packets(batches.look, batches.from, size);
        if (!packets) written = batch_out(batches, r.out.fd, size);
        if (packets || (written < size && refused(errno, batches.moved_out))) {
            // Or an output that takes no batches (a terminal, a file that
            // appends): what was moved is counted, the rest read back.
            landed(r, written, written);
            read_back(r);
            batches_off(r);
            return false;
        }
        if (written < size) failed_write(r, written);
        landed(r, size, size);
    }
}

// Into a pipe, through the buffer, a span at a time: from an input that
// fills its blocks, reads of the plan's span; from a pipe, what it holds,
// once the look has found no packet among it. False, with the look closed,
// where reads of `bs` must take over: block by block from there on.
//
// A pipe read only now and then must hold at least what writes of each
// block would leave in it (a reader that waits for the end would otherwise
// wait for ever). Its last page takes the part of a write past the write's
// whole pages where that part fits (pipe_tail), so writes of blocks top a
// part-full page up block by block, and a span written at once would not.
// So each span first writes the blocks that would top up the page the last
// one left part full, then the rest at once, which fills pages of its own.
// Into a pipe that holds another writer's bytes at the start, whose last
// page is not known, the blocks are written one by one, as they would be,
// until the pipe is seen empty.
bool copy_spans(copy_state& r) {
    pipe_look& look = r.plan.look;
    const std::size_t span = r.plan.span;
    const std::size_t page = page_size();
    const bool from_pipe = look.room > 0;
    std::size_t tail = unknown_tail;  // what the pipe's last page holds, 0 when full
    for (;;) {
        if (tail != 0 && bytes_held(r.out.fd) == 0) tail = 0;
        if (tail == unknown_tail && !from_pipe) {
            for (std::size_t done = 0; done < span; done += r.bs)
                if (!copy_block(r)) return true;
            continue;
        }
        bool off = false;
        const ssize_t got = from_pipe ? span_in(look, r.in.fd, r.buffer, off) : read(r.in.fd, r.buffer, span);
        if (off) {
            close_look(look);
            return false;
        }
        if (ended(r, got)) return true;
        const std::size_t size = static_cast<std::size_t>(got);
        const std::size_t first = tail == unknown_tail ? 0 : top_up(tail, size, r.bs, page);
        write_chunk(r, r.buffer, size, first, tail == unknown_tail ? r.bs : 0);
        if (tail != unknown_tail) tail = pipe_tail(pipe_tail(tail, first, page), size - first, page);
    }
}

// The plan's route; batches or spans turned off part-way go on block by block.
void copy(copy_state& r) {
    switch (r.plan.way) {
    case route::blocks:
        copy_blocks(r);
        return;
    case route::batches:
        if (!copy_batches(r)) copy_blocks(r);
        return;
    case route::spans:
        if (!copy_spans(r)) copy_blocks(r);
        return;
    }
}

// Status 0 only once the bytes are on the output. The files we opened are
// closed; standard input and output stay open.
void finish(const copy_state& r) {
    if (!writeback_finish(r.flushed)) fail(r.out.name);
    if (r.out.opened && close(r.out.fd) != 0) fail(r.out.name);
    if (r.in.opened) close(r.in.fd);
}

}  // namespace

// The block's buffer is had first, so that a block too large for memory
// fails before anything is opened or waited for; a plan that reads spans
// larger than a block replaces it.
int run(const copy_options& o) {
    char* buffer = allocate_buffer(o.bs);
    open_splash_channel();
    const stream in = open_input(o);
    const stream out = open_output(o);
    const std::size_t bs = o.bs > 0 ? static_cast<std::size_t>(o.bs) : 0;
    // The splash FIFO itself as the input or the output: its messages must
    // not mix with the data, and our write end would keep the input open.
    // It is the splash screen's: read block by block, never enlarged.
    const bool from_splash = is_splash_fifo(in.st);
    if (from_splash || is_splash_fifo(out.st)) close_splash_channel();
    const copy_plan plan = plan_copy(in, out, bs, from_splash);
    if (plan.buffer > bs) buffer = allocate_buffer(std::int64_t(plan.buffer));
    const std::int64_t total = o.offset_given ? o.total : in.st.st_size;
    copy_state r{in, out, buffer, bs, plan, open_windows(o, in, out, plan),
                 tracked_copy(o.start, total, bs, fills_blocks(in))};
    r.tracker.begin();
    copy(r);
    finish(r);
    return 0;
}
