// SPDX-License-Identifier: MIT
#include "batch.h"

#include <cerrno>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <unistd.h>

#include "descriptor.h"

// Without a look, a batch from a pipe would not be seen to hold packets:
// no look, no batches.
batch_pipe open_batch_pipe(int in_pipe) {
    int ends[2];
    int room = 0;  // the capacity granted, or the pipe's own where more is refused
    if (!open_pipe(ends, room)) return {};
    batch_pipe pipe;
    pipe.from = ends[0];
    pipe.to = ends[1];
    pipe.room = static_cast<std::size_t>(room);
    if (in_pipe >= 0) {
        pipe.look = open_look(in_pipe, room);
        pipe.room = pipe.look.room;  // all the input may hold, which a move takes
        if (pipe.room == 0) close_batch_pipe(pipe);
    }
    return pipe;
}

void close_batch_pipe(batch_pipe& pipe) {
    for (int* fd : {&pipe.from, &pipe.to}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    close_look(pipe.look);
    pipe.room = pipe.request = 0;
}

// From a pipe, the bytes are waited for before its size is looked at: a
// producer enlarges its pipe before it writes, while a move would be
// waiting already. (One that enlarges it between the look and the move,
// a matter of microseconds, is not seen.) A FIFO opened without waiting for
// a writer, none come since, ends a read at once where a poll would wait
// for one (the kernel holds its hang-up back until a writer has been seen):
// until a move has worked, it is asked first whether a writer is there.
// Where that cannot be told, batches are refused (EINVAL): reads of `bs`
// end as a read does.
ssize_t batch_in(batch_pipe& pipe, int in_fd) {
    if (pipe.look.room > 0) {
        const writer asked = pipe.moved_in ? writer::there : writer_of(pipe.look, in_fd);
        if (asked == writer::none) return 0;
        pollfd ready{in_fd, POLLIN, 0};
        if (asked == writer::unknown || poll(&ready, 1, -1) < 0 || !within_batch(pipe.look, in_fd)) {
            errno = EINVAL;
            return -1;
        }
    }
    const ssize_t got = splice(in_fd, nullptr, pipe.to, nullptr, pipe.request, 0);
    pipe.moved_in = pipe.moved_in || got > 0;
    return got;
}

// From a pipe: a packet a read, what does not fit dropped, as reads of the
// input would have done.
ssize_t batch_read(const batch_pipe& pipe, char* buffer, std::size_t bs) {
    return bytes_held(pipe.from) > 0 ? read(pipe.from, buffer, bs) : 0;
}

std::size_t batch_out(batch_pipe& pipe, int out_fd, std::size_t size) {
    const std::size_t moved = splice_all(pipe.from, out_fd, size);
    pipe.moved_out = pipe.moved_out || moved > 0;
    return moved;
}
