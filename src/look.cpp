// SPDX-License-Identifier: MIT
#include "look.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <initializer_list>
#include <sys/uio.h>
#include <unistd.h>

#include "descriptor.h"

namespace {

// The pieces holds_packets reads a copy into: any size does, whatever the
// machine's pages are.
constexpr std::size_t piece = 4096;

}  // namespace

// A move or a look from a pipe stops short when our pipe runs out of slots
// as well as when the input runs dry, and only the second is a short read:
// our empty pipe must have a slot for every one the input has. A larger
// input pipe costs the producer nothing but the pages it fills, and one
// call a MiB where 64 KiB ones took sixteen. The look pipe's read end alone
// does not wait: a look reads what is there. A tee from the input into it
// waits for bytes, as a read of the input does (a tee into a pipe that does
// not wait would not).
pipe_look open_look(int in_pipe, int room) {
    pipe_look look;
    int ends[2];
    look.drop = open_above_std("/dev/null", O_WRONLY | O_CLOEXEC);
    if (look.drop >= 0 && open_pipe(ends, room)) {
        look.from = ends[0];
        look.to = ends[1];
    }
    int in_room = look.from >= 0 && fcntl(look.from, F_SETFL, O_NONBLOCK) == 0 ? fcntl(in_pipe, F_GETPIPE_SZ) : -1;
    if (in_room > 0 && in_room < room) in_room = std::max(in_room, fcntl(in_pipe, F_SETPIPE_SZ, room));
    if (in_room <= 0 || in_room > room) {
        close_look(look);
        return look;
    }
    look.room = static_cast<std::size_t>(room);
    return look;
}

void close_look(pipe_look& look) {
    for (int* fd : {&look.from, &look.to, &look.drop}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    look.room = 0;
}

// The producer may enlarge its pipe after our look at it (the two start
// together): a move or a look of `room` bytes would then stop inside what
// it holds, and inside a write (a packet), where reads of `bs` go on past it.
bool within_batch(const pipe_look& look, int in_fd) {
    const int size = fcntl(in_fd, F_GETPIPE_SZ);
    return size > 0 && std::size_t(size) <= look.room;
}

// A tee that does not wait takes nothing from an empty pipe and says 0
// where no writer has it, EAGAIN where one has; a byte that came meanwhile
// is copied, and dropped from the look pipe again. Any other answer (a
// sandbox's EPERM, EINVAL) tells nothing either way: taken for a writer, a
// poll would wait for one that never comes.
writer writer_of(const pipe_look& look, int in_fd) {
    const ssize_t got = tee(in_fd, look.to, 1, SPLICE_F_NONBLOCK);
    char byte;
    if (got > 0) (void)!read(look.from, &byte, 1);
    if (got == 0) return writer::none;
    return got > 0 || errno == EAGAIN ? writer::there : writer::unknown;
}

namespace {

// The last two of the `size` bytes that the pipe `from` holds, in a copy,
// read one at a time (the rest of the copy dropped unread, through
// /dev/null); true where the first read drops the second byte, which only a
// packet of two bytes or more ending there does.
bool ends_in_a_packet(const pipe_look& look, int from, std::size_t size) {
    char last[2];
    return size >= 2 && (tee(from, look.to, size, 0) != ssize_t(size) ||
                         splice_all(look.from, look.drop, size - 2) != size - 2 ||
                         read(look.from, last, 1) != 1 || read(look.from, last + 1, 1) != 1);
}

}  // namespace

// A read stops at the end of the first packet it meets, and drops what it
// did not ask for of a packet; a count shows a packet only where the read
// stopped short of what it asked for, or drops bytes a later read misses.
// So two copies are looked at: one read of all of it, which a packet that
// ends before the last byte stops short, wherever it ends; and the last two
// bytes alone (ends_in_a_packet). A last packet of one byte is not seen,
// and need not be: no packet comes before it, and a read of `bs` takes it
// whole, as it would a plain byte.
bool holds_packets(const pipe_look& look, int from, std::size_t size) {
    if (look.from < 0 || tee(from, look.to, size, 0) != ssize_t(size)) return true;
    // The bytes land on one piece of memory again and again: nothing but the
    // look is paid for. (More than pipe_bytes, which no pipe here holds,
    // would read short: packets, as far as this look can tell.)
    static char sink[piece];
    iovec pieces[pipe_bytes / piece];
    std::size_t count = 0;
    for (std::size_t at = 0; at < size && count < sizeof pieces / sizeof pieces[0]; at += piece)
        pieces[count++] = {sink, std::min(piece, size - at)};
    return readv(look.from, pieces, int(count)) != ssize_t(size) || ends_in_a_packet(look, from, size);
}

// The first look reads the copy into the buffer, where the bytes are wanted
// anyway. A look that filled the look pipe took all the input held, unless
// the input has been enlarged since. Plain bytes are then taken from the
// input, as a read would have taken them.
ssize_t span_in(pipe_look& look, int in_fd, char* buffer, bool& off) {
    const ssize_t got = tee(in_fd, look.to, look.room, 0);
    if (got < 0 && refused(errno, look.looked)) off = true;
    if (got <= 0) return off ? 0 : got;
    look.looked = true;
    const std::size_t size = static_cast<std::size_t>(got);
    off = read(look.from, buffer, size) != got || ends_in_a_packet(look, in_fd, size) ||
          (size == look.room && !within_batch(look, in_fd));
    if (off) return 0;
    const std::size_t taken = splice_all(in_fd, look.drop, size);
    if (taken == 0 && refused(errno, look.taken)) off = true;
    look.taken = true;
    return off ? 0 : taken == size ? got : -1;
}
