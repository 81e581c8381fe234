#include "copy.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "progress.h"
#include "splash_channel.h"

// Positions beyond 2 GiB must neither wrap nor be refused by a 32-bit off_t.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

// Held until the process ends, like every other resource but the data descriptors.
char* copy_buffer = nullptr;

[[noreturn]] void fail(const char* name) {
    std::perror(name);
    std::exit(255);
}

// Moves a descriptor that landed on 0, 1 or 2 (because that stream was closed
// at start) above them. Costs nothing when the standard streams are open.
int above_std(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    const int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

char* allocate_buffer(std::int32_t bs) {
    static constexpr char no_memory[] = "Cannot allocate memory\n";
    // Where malloc puts it, as a bare loop would: a page-aligned buffer makes
    // the kernel's copies to and from the page cache slower on x86 (both sides
    // at the same page offset). Not zero-filled: pages a short input never
    // reaches are never touched. A zero-byte buffer is legal: ask for a byte.
    copy_buffer = bs < 0 ? nullptr : static_cast<char*>(std::malloc(bs == 0 ? 1 : std::size_t(bs)));
    if (copy_buffer == nullptr) {
        (void)!write(STDERR_FILENO, no_memory, sizeof no_memory - 1);
        std::exit(255);
    }
    return copy_buffer;
}

// The byte position is formed in 64 bits: 32-bit blocks times a 32-bit block
// size always fits, so a large skip or seek never lands on a wrapped position.
void move_to_block(int fd, std::int32_t blocks, std::int32_t bs, const char* name) {
    if (blocks == 0) return;
    const off_t position = static_cast<off_t>(static_cast<std::int64_t>(blocks) * bs);
    if (lseek(fd, position, SEEK_SET) == -1) fail(name);
}

// The standard streams are used as they are, not through duplicates: a
// second descriptor on a regular file makes the kernel lock its position on
// every read and write, a few percent of the CPU at small blocks. A closed
// stream stays closed (nothing we open takes its number), so the first read
// or write on it fails.
int open_input(const copy_options& o, const char* name) {
    if (o.in_path == nullptr) return STDIN_FILENO;
    const int fd = open_above_std(o.in_path, O_RDONLY);
    if (fd == -1) fail(name);
    move_to_block(fd, o.skip, o.bs, name);
    return fd;
}

int open_output(const copy_options& o, const char* name) {
    if (o.out_path == nullptr) return STDOUT_FILENO;
    const int fd = open_above_std(o.out_path, O_WRONLY | O_CREAT, 0666);
    if (fd == -1) fail(name);
    move_to_block(fd, o.seek, o.bs, name);
    return fd;
}

// The whole input's size, however far skip moved in; 0 when it has none.
std::int64_t input_size(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : 0;
}

}  // namespace

int open_above_std(const char* path, int flags, mode_t mode) {
    return above_std(open(path, flags, mode));
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written <= 0) {
            // A write that takes nothing would take nothing again: fail, never spin.
            if (written == 0) errno = EIO;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

int run(const copy_options& o) {
    // A reader that has gone makes a failed write, never a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    char* const buffer = allocate_buffer(o.bs);
    open_splash_channel();

    const char* const in_name = o.in_path != nullptr ? o.in_path : "<stdin>";
    const char* const out_name = o.out_path != nullptr ? o.out_path : "<stdout>";
    const int in_fd = open_input(o, in_name);
    const std::int64_t start = o.start;
    const std::int64_t total = o.offset_given ? o.total : input_size(in_fd);
    const int out_fd = open_output(o, out_name);
    progress_start(start, total);

    std::int64_t copied = 0;
    for (;;) {
        const ssize_t got = read(in_fd, buffer, static_cast<std::size_t>(o.bs));
        if (got <= 0) {
            if (got < 0) fail(in_name);
            break;
        }
        if (!write_all(out_fd, buffer, static_cast<std::size_t>(got))) fail(out_name);
        copied += got;
        progress_chunk(start, copied, total);
    }
    // The files we opened; standard input and output stay open.
    if (o.out_path != nullptr) close(out_fd);
    if (o.in_path != nullptr) close(in_fd);
    return 0;
}
