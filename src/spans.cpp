// SPDX-License-Identifier: MIT
#include "spans.h"

#include <unistd.h>

#include "descriptor.h"
#include "look.h"
#include "pipe_pages.h"

// From an input that fills its blocks, reads of the plan's span; from a
// pipe, what it holds, once the look has found no packet among it.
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
        if (got <= 0) {
            end_input(r, got);
            return true;
        }
        const std::size_t size = static_cast<std::size_t>(got);
        const std::size_t first = tail == unknown_tail ? 0 : top_up(tail, size, r.bs, page);
        write_chunk(r, r.buffer, size, first, tail == unknown_tail ? r.bs : 0);
        if (tail != unknown_tail) tail = pipe_tail(pipe_tail(tail, first, page), size - first, page);
    }
}
