// SPDX-License-Identifier: MIT
#include "copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor.h"
#include "progress.h"
#include "splash_channel.h"
#include "writeback.h"

// Positions beyond 2 GiB must neither wrap nor be refused by a 32-bit off_t.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

// Bytes one read asks for when the input allows batches. The kernel's cost
// is per call, so small blocks cost as much CPU per MiB as 1 MiB blocks once
// 320 KiB move at a time; more would only add resident memory.
constexpr std::int64_t batch_bytes = 320 * 1024;

// Held until the process ends. volatile: the store must stay even where the
// optimiser sees no load, so that memory checkers find the buffer reachable.
char* volatile copy_buffer = nullptr;

[[noreturn]] void fail(const char* name) {
    std::perror(name);
    std::exit(255);
}

// Not zero-filled: pages a short input never reaches are never touched. A
// zero-byte buffer is legal: ask for a byte.
char* allocate_buffer(std::int32_t bs) {
    static constexpr char no_memory[] = "Cannot allocate memory\n";
    char* buffer = nullptr;
    if (bs >= 0) {
        // Room for the largest read the run may make, whatever the input turns out to be.
        const std::size_t size = static_cast<std::size_t>(bs) * std::size_t(blocks_per_read(bs, true));
        buffer = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    }
    if (buffer == nullptr) {
        (void)!write(STDERR_FILENO, no_memory, sizeof no_memory - 1);
        std::exit(255);
    }
    copy_buffer = buffer;
    return buffer;
}

// The byte position is formed in 64 bits: 32-bit blocks times a 32-bit block
// size always fits, so a large skip or seek never lands on a wrapped position.
off_t block_position(std::int32_t blocks, std::int32_t bs) {
    return static_cast<off_t>(static_cast<std::int64_t>(blocks) * bs);
}

void move_to_block(int fd, std::int32_t blocks, std::int32_t bs, const char* name) {
    if (blocks == 0) return;
    if (lseek(fd, block_position(blocks, bs), SEEK_SET) == -1) fail(name);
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

struct input_facts {
    std::int64_t size = 0;   // the whole input's size, however far skip moved in; 0 when none
    bool batchable = false;  // reads fill every block until the end
};

// Regular files that report a size, and block devices. Files of size 0
// (procfs, sysfs) may return short reads anywhere, like pipes and terminals.
input_facts examine_input(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return {};
    return {st.st_size, S_ISBLK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size > 0)};
}

// The tracker sees one block at a time, as if each had been read alone.
void count_blocks(std::int64_t start, std::int64_t& copied, std::int64_t total,
                  std::size_t bytes, std::size_t bs) {
    while (bytes > 0) {
        const std::size_t block = std::min(bytes, bs);
        copied += static_cast<std::int64_t>(block);
        progress_chunk(start, copied, total);
        bytes -= block;
    }
}

}  // namespace

std::int64_t blocks_per_read(std::int32_t bs, bool batchable) {
    if (!batchable || bs <= 0 || bs >= batch_bytes) return 1;
    return batch_bytes / bs;
}

int run(const copy_options& o) {
    char* const buffer = allocate_buffer(o.bs);
    open_splash_channel();

    const char* const in_name = o.in_path != nullptr ? o.in_path : "<stdin>";
    const char* const out_name = o.out_path != nullptr ? o.out_path : "<stdout>";
    const int in_fd = open_input(o, in_name);
    const input_facts in = examine_input(in_fd);
    const std::int64_t start = o.start;
    const std::int64_t total = o.offset_given ? o.total : in.size;
    const int out_fd = open_output(o, out_name);
    const std::size_t bs = o.bs > 0 ? static_cast<std::size_t>(o.bs) : 0;
    const std::size_t read_size = bs * static_cast<std::size_t>(blocks_per_read(o.bs, in.batchable));
    writeback out = writeback_begin(out_fd, o.out_path != nullptr ? block_position(o.seek, o.bs) : -1,
                                    writeback_window(bs, static_cast<std::int64_t>(read_size)));
    progress_start(start, total);

    std::int64_t copied = 0;
    for (;;) {
        const ssize_t got = read(in_fd, buffer, read_size);
        if (got <= 0) {
            if (got < 0) fail(in_name);
            break;
        }
        const std::size_t size = static_cast<std::size_t>(got);
        const std::size_t written = write_all(out_fd, buffer, size);
        if (written < size) {
            // What was written stays, and the blocks wholly written are announced.
            const int error = errno;
            count_blocks(start, copied, total, written - written % std::max<std::size_t>(bs, 1), bs);
            errno = error;
            fail(out_name);
        }
        if (!writeback_written(out, size)) fail(out_name);
        count_blocks(start, copied, total, size, bs);
    }
    if (!writeback_finish(out)) fail(out_name);
    // The files we opened; standard input and output stay open.
    if (o.out_path != nullptr && close(out_fd) != 0) fail(out_name);
    if (o.in_path != nullptr) close(in_fd);
    return 0;
}
