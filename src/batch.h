// SPDX-License-Identifier: MIT
// Several blocks at a time, through a pipe, so that the bytes never pass
// through this process and small blocks cost what large ones do, in calls
// and in memory alike: from an input whose reads fill every block until its
// end (a regular file, a block device), and from a pipe or FIFO, whose move
// takes what the pipe holds, as a read does.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct batch_pipe {
    int from = -1;             // the pipe's read end
    int to = -1;               // the pipe's write end
    int look_from = -1;        // a second pipe, for copies of a batch from a pipe
    int look_to = -1;
    int drop = -1;             // /dev/null, where the look drops what it needs not read
    std::size_t request = 0;   // bytes one batch asks for; 0: batches are off
    bool moved = false;        // a splice has moved bytes in this run
    bool looked = false;       // a tee has copied bytes in this run
};

// True where a move or a look was refused rather than failed, so that reads
// and writes must take over: EINVAL (a file system or a descriptor that
// takes none) at any time; EPERM or ENOSYS (a sandbox's filter) only where
// that call has not `worked` before in this run.
bool refused(int error, bool worked);

// A pipe for batches of `bs`-byte blocks, `bs` > 0 (a block larger than the
// pipe takes several), or batches off (request 0) where no pipe can be had.
// `in_pipe` is the input when it is a pipe (else -1): it is enlarged to
// hold a batch, the batch pipe must have room for all it can hold, and a
// second pipe to look at copies of its batches must be had too. Unless
// `moved`, there is no batch pipe: the look alone, for span_in.
batch_pipe open_batch_pipe(std::size_t bs, int in_pipe, bool moved);

// Closes what the pipes hold open, once batches are off for good.
void close_batch_pipe(batch_pipe& pipe);

// Moves up to one batch of `in_fd` into the pipe: what read(2) would return.
// An input pipe enlarged past the batch since the start is refused (EINVAL)
// before anything is moved.
ssize_t batch_in(batch_pipe& pipe, int in_fd);

// True unless the `size` bytes just moved from an input pipe are plain
// bytes, with no packet (a write in packet mode) among them; true as well
// where that cannot be seen. Looks at a copy: the batch stays as it is.
bool holds_packets(const batch_pipe& pipe, std::size_t size);

// Copies up to one batch of what the input pipe `in_fd` holds into
// `buffer` (of `request` bytes), then takes it from the pipe: what read(2)
// would return, -1 with errno set where it fails. Where reads of `bs` must
// take over, sets `off` (it is left as it is otherwise) and returns 0 with
// the pipe as it was: packets are among those bytes (or that cannot be
// seen), the pipe was enlarged and may hold more than the look took, or the
// look or the take was refused.
ssize_t span_in(batch_pipe& pipe, int in_fd, char* buffer, bool& off);

// Reads the batch back `bs` bytes at a time, as reads of the input would
// have taken it (from a pipe: a packet a read, what does not fit dropped);
// 0 once nothing is left.
ssize_t batch_read(const batch_pipe& pipe, char* buffer, std::size_t bs);

// Moves `size` bytes from the pipe to `out_fd`, resuming after partial moves.
// Returns how many were moved: all, or fewer with errno set by the first
// failed move (a move that takes nothing counts as EIO).
std::size_t batch_out(const batch_pipe& pipe, int out_fd, std::size_t size);
