// SPDX-License-Identifier: MIT
#include "copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batches.h"
#include "chunk.h"
#include "descriptor.h"
#include "route.h"
#include "spans.h"
#include "splash_channel.h"
#include "writeback.h"

// Positions beyond 2 GiB must neither wrap nor be refused by a 32-bit off_t.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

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
    return examine(fd, o.in_path, true, block_position(o.skip, o.bs));
}

stream open_output(const copy_options& o) {
    if (o.out_path == nullptr) return examine(STDOUT_FILENO, "<stdout>");
    const int fd = open_above_std(o.out_path, O_WRONLY | O_CREAT, 0666);
    if (fd == -1) fail(o.out_path);
    move_to_block(fd, o.seek, o.bs, o.out_path);
    return examine(fd, o.out_path, true, block_position(o.seek, o.bs));
}

// Spans read from a device as cat reads it: a readahead window twice the
// default was measured to take 3-6 % off the pipeline at bs=512. The output
// is flushed behind the copy in windows of the plan's size.
writeback open_windows(const stream& in, const stream& out, const copy_plan& plan) {
    if (plan.way == route::spans && !piped(in)) (void)posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return writeback_begin(out.fd, out.st, out.start, plan.window);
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
    copy_state r{in, out, buffer, bs, plan, open_windows(in, out, plan),
                 tracked_copy(o.start, total, bs, fills_blocks(in))};
    r.tracker.begin();
    copy(r);
    finish(r);
    return 0;
}
