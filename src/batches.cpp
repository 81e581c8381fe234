// SPDX-License-Identifier: MIT
#include "batches.h"

#include <cerrno>

#include "batch.h"
#include "descriptor.h"
#include "look.h"
#include "writeback.h"

namespace {

// Block by block from here on: the pipes are closed (they hold nothing now),
// and the windows are sized for writes of a block.
void batches_off(copy_state& r) {
    close_batch_pipe(r.plan.batches);
    writeback_resize(r.flushed, window_for(r.bs, 0));
}

// The rest of a batch, read back `bs` bytes at a time through the buffer and
// written, a chunk a read: as reads of the input would have taken it.
void read_back(copy_state& r) {
    for (ssize_t n; (n = batch_read(r.plan.batches, r.buffer, r.bs)) != 0;) {
        if (n < 0) fail(r.in.name);
        write_chunk(r, r.buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

// A sandbox's refusal counts only at a side's first move (each side is a
// call of its own to a filter: the input's move working says nothing of the
// output's).
bool copy_batches(copy_state& r) {
    batch_pipe& batches = r.plan.batches;
    for (;;) {
        const ssize_t got = batch_in(batches, r.in.fd);
        if (got < 0 && refused(errno, batches.moved_in)) {
            batches_off(r);  // an input whose file system moves no batches
            return false;
        }
        if (got <= 0) {
            end_input(r, got);
            return true;
        }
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
