// SPDX-License-Identifier: MIT
// Looks at what an input pipe holds without taking it (tee(2) into a pipe
// of our own), so that packets, which reads of `bs` would take one at a
// time, are found before bytes are moved or taken many blocks at once.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct pipe_look {
    int from = -1;         // the look pipe's read end, which does not wait
    int to = -1;           // its write end
    int drop = -1;         // /dev/null, where a look drops what it need not read
    std::size_t room = 0;  // the most the input pipe may hold; 0: no look
    bool looked = false;   // a tee from the input has worked in this run
    bool taken = false;    // a splice from the input has worked in this run
};

// A look at the input pipe `in_pipe` of at least `room` bytes (0: a pipe of
// our own's capacity); the input is enlarged to it, and must hold no more.
// Room 0, nothing left open, where none can be had.
pipe_look open_look(int in_pipe, int room);

void close_look(pipe_look& look);

// True while the input pipe still holds no more than a look takes.
bool within_batch(const pipe_look& look, int in_fd);

// Whether a writer has the input pipe open, asked without waiting and
// without taking a byte: `none` where it is empty and no writer has it (a
// read would end at once), `unknown` where the look is refused.
enum class writer { there, none, unknown };
writer writer_of(const pipe_look& look, int in_fd);

// True unless the `size` bytes the pipe `from` holds are plain bytes, with
// no packet among them; true as well where that cannot be seen.
bool holds_packets(const pipe_look& look, int from, std::size_t size);

// What read(2) of the input pipe would return, through `buffer` (of
// `look.room` bytes): copied, looked at, then taken. 0 with `off` set, and
// the input as it was, where reads of `bs` must take over.
ssize_t span_in(pipe_look& look, int in_fd, char* buffer, bool& off);
