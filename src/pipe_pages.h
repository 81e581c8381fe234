// SPDX-License-Identifier: MIT
// How a pipe's pages take written bytes: the part of a write past its whole
// pages goes into the last page where it fits, the rest fills pages of its
// own. A copy into a pipe that writes spans where a plain copy writes
// blocks follows this so that the pipe holds no less than those writes.
#pragma once

#include <cstddef>
#include <cstdint>

// What the last page of a pipe holds after a write of `size` bytes, where
// it held `tail` of `page` (0: full, or no page). 0 when it is full.
std::size_t pipe_tail(std::size_t tail, std::size_t size, std::size_t page);

// The first of `size` bytes that writes of `bs`-byte blocks would put into
// a last page that holds `tail` of `page` bytes (0: none, or no such page).
std::size_t top_up(std::size_t tail, std::size_t size, std::size_t bs, std::size_t page);

// The last page is not known: another writer's bytes were there first.
constexpr std::size_t unknown_tail = SIZE_MAX;
