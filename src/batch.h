// SPDX-License-Identifier: MIT
// Several blocks at a time, moved through a pipe of our own so that the
// bytes never pass through this process: small blocks cost what large ones
// do, in calls and in memory alike.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "look.h"

struct batch_pipe {
    int from = -1;            // the pipe's read end
    int to = -1;              // its write end
    std::size_t room = 0;     // its capacity
    std::size_t request = 0;  // bytes one batch asks for; 0: batches are off
    bool moved_in = false;    // a move into the pipe has worked in this run
    bool moved_out = false;   // a move out of it has worked in this run
    pipe_look look;           // from an input pipe: each batch is looked at
};

// The batch pipe, and the look at `in_pipe` (-1: the input is no pipe),
// which must be had too; request 0, nothing left open, where they cannot.
// The caller sets `request`.
batch_pipe open_batch_pipe(int in_pipe);

// Closes the pipes once batches are off for good.
void close_batch_pipe(batch_pipe& pipe);

// Moves up to one batch of `in_fd` into the pipe: what read(2) would return.
// An input pipe enlarged past the batch since the start is refused (EINVAL).
ssize_t batch_in(batch_pipe& pipe, int in_fd);

// Reads the batch back `bs` bytes at a time, as reads of the input would
// have taken it; 0 once nothing is left.
ssize_t batch_read(const batch_pipe& pipe, char* buffer, std::size_t bs);

// Moves `size` bytes from the pipe to `out_fd`: all, or fewer with errno
// set, as splice_all does.
std::size_t batch_out(batch_pipe& pipe, int out_fd, std::size_t size);
