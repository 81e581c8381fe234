// SPDX-License-Identifier: MIT
#include "pipe_pages.h"

#include <algorithm>

// A write tops the last page up with its part past its whole pages where
// that part fits, and fills pages of its own with the rest.
std::size_t pipe_tail(std::size_t tail, std::size_t size, std::size_t page) {
    const std::size_t odd = size % page;
    if (size == 0) return tail;
    if (tail > 0 && odd > 0 && tail + odd <= page) return size > odd ? 0 : (tail + odd) % page;
    return odd;
}

// Writes of blocks top a part-full last page up block by block: those that
// fit, or one block whose part past its whole pages fits. Written alone,
// they top the page up as those writes would.
std::size_t top_up(std::size_t tail, std::size_t size, std::size_t bs, std::size_t page) {
    const std::size_t room = page - tail;
    if (tail == 0) return 0;  // no page to top up: one write fills its pages
    if (size <= room) return size;
    if (bs <= room) return room / bs * bs;
    const std::size_t block = std::min(bs, size);
    const std::size_t odd = block % page;
    return block >= page && odd > 0 && odd <= room ? block : 0;
}
