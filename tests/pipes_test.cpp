// SPDX-License-Identifier: MIT
// Pipes, sockets and terminals as the input, and a socket as the output (a
// pipe as the output: into_pipes_test.cpp): whatever way the bytes move
// inside, the output and the messages are those of reading `bs` bytes at a
// time and writing what each read gave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tool.h"
#include "trace.h"

namespace {

class Pipes : public EndToEnd {};

// A pipe in packet mode (O_DIRECT) keeps each write as one packet, and a
// read asking for less than a packet drops the rest of it. From such a pipe
// each read takes one packet and the output gets plain bytes; into one,
// each block is one packet.
TEST_F(Pipes, PacketPipes) {
    const std::size_t packet = 1000, packets = 16, size = packet * packets;
    const std::string data = pattern(size), out = dir.path("out");
    const std::vector<std::size_t> arrivals(packets, packet);
    const std::string job = "offset=0," + std::to_string(size);
    for (bool to_file : {false, true}) {
        SCOPED_TRACE(to_file ? "from a packet pipe to a file" : "from a packet pipe to a pipe read 512 at a time");
        fresh_mnt();
        splash_screen splash;
        int feed[2];
        ASSERT_EQ(pipe2(feed, O_DIRECT), 0);
        for (std::size_t at = 0; at < size; at += packet)  // 16 packets fill a default pipe
            ASSERT_EQ(write(feed[1], data.data() + at, packet), ssize_t(packet));
        close(feed[1]);
        drained_pipe downstream(512);
        tool_run run;
        run.args = {job};
        if (to_file) run.args.push_back("of=" + out);
        run.stdin_fd = feed[0];
        run.stdout_fd = downstream.write_end();
        const tool_result t = run_tool(run);
        downstream.finish();
        close(feed[0]);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "");
        const std::string& got = downstream.bytes;
        EXPECT_TRUE((to_file ? read_file(out) : got) == data) << got.size() << " bytes downstream";
        EXPECT_EQ(splash.received(), stream_for_pieces(arrivals, 4096, 0, std::int64_t(size)));
        unlink(out.c_str());
    }

    SCOPED_TRACE("from a file to a packet pipe");
    const std::string in = dir.path("in");
    write_file(in, data + "tail");
    drained_pipe downstream(4096, O_DIRECT);
    tool_run run;
    run.args = {"if=" + in, "bs=" + std::to_string(packet)};
    run.stdout_fd = downstream.write_end();
    const tool_result t = run_tool(run);
    downstream.finish();
    EXPECT_EQ(t.status, 0);
    EXPECT_TRUE(downstream.bytes == data + "tail");
    std::vector<std::size_t> blocks(packets, packet);
    blocks.push_back(4);
    EXPECT_EQ(downstream.counts, blocks);
}

// Writes each piece into a new pipe, the first `plain` of them as plain
// bytes, the rest in packet mode (turned on by the producer after writing,
// with F_SETFL); returns the read end, all of it held (in a pipe of up to
// 1 MiB: a packet a page). -1 where the pipe cannot be made so: a write that
// would wait fails, never hangs, as nothing reads the pipe yet.
int pipe_of_writes(const std::string& data, const std::vector<std::size_t>& pieces, std::size_t plain) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    if (pieces.size() > 16) (void)fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    std::size_t at = 0;
    (void)fcntl(ends[1], F_SETFL, O_NONBLOCK);  // the write end only: the reader's blocks
    for (std::size_t i = 0; i < pieces.size(); at += pieces[i++]) {
        if (i == plain && fcntl(ends[1], F_SETFL, O_DIRECT | O_NONBLOCK) != 0) break;
        if (write(ends[1], data.data() + at, pieces[i]) != ssize_t(pieces[i])) break;
    }
    close(ends[1]);
    if (at == data.size()) return ends[0];
    close(ends[0]);
    return -1;
}

// A packet-mode pipe still empty when the tool starts: the first packets
// come once it waits for them, and each read of `bs` takes one of them. A
// batch that is one packet alone is looked at without waiting for more.
TEST_F(Pipes, PacketsIntoAPipeThatWasEmpty) {
    struct row {
        const char* what;
        std::vector<std::size_t> packets;
        std::size_t bs;
    } rows[] = {
        {"packets of all sizes", {100, 3000, 1, 700, 4096, 2, 50}, 4096},
        {"one packet, longer than the block", {3000}, 1000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_mnt();
        std::size_t size = 0;
        for (std::size_t n : r.packets) size += n;
        const std::string data = pattern(size), out = dir.path("out");
        const std::int64_t total = std::int64_t(size) + 10;
        // What reads of `bs` take: of each packet, a block at most.
        std::string expected;
        std::vector<std::size_t> reads;
        for (std::size_t at = 0, i = 0; i < r.packets.size(); at += r.packets[i++]) {
            expected += data.substr(at, std::min(r.bs, r.packets[i]));
            reads.push_back(std::min(r.bs, r.packets[i]));
        }
        int feed[2];
        ASSERT_EQ(pipe2(feed, O_DIRECT), 0);
        splash_screen splash;
        tool_run run;
        run.args = {"bs=" + std::to_string(r.bs), "of=" + out, "offset=0," + std::to_string(total)};
        run.stdin_fd = feed[0];
        run.while_running = [&](pid_t pid, int) {
            wait_for_input(pid, feed[1]);
            for (std::size_t at = 0, i = 0; i < r.packets.size(); at += r.packets[i++])
                (void)!write(feed[1], data.data() + at, r.packets[i]);
            // The last packet alone, taken before the end comes: a look that
            // waited for more would wait here for ever.
            wait_for_input(pid, feed[1]);
            close(feed[1]);
        };
        const tool_result t = run_tool(run);
        close(feed[0]);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "");
        EXPECT_TRUE(read_file(out) == expected) << read_file(out).size() << " bytes where reads take " << expected.size();
        EXPECT_EQ(splash.received(), stream_for_pieces(reads, r.bs, 0, total));
        unlink(out.c_str());
    }
}

// Packets, wherever they come among the input (the first of one byte,
// after plain bytes, a packet longer than a block) and whatever descriptors
// are left to look at them: the bytes and the messages are those of reads
// of `bs` from the same pipe, which is what the test reads itself to know
// them. To a file, and to a pipe read 512 bytes at a time.
TEST_F(Pipes, PacketsAnywhereInAnInputPipe) {
    struct row {
        const char* what;
        std::vector<std::size_t> pieces;
        std::size_t plain;  // pieces written before packet mode is turned on
        std::size_t bs;
        const char* prefix = "";
    } rows[] = {
        {"a first packet of one byte", {1, 4096, 4096, 4096}, 0, 4096},
        {"a last packet of one byte", {4096, 4096, 1}, 0, 4096},
        {"one packet of two bytes, at a block of one", {2}, 0, 1},
        {"plain bytes, then packets", {100, 4096, 4096, 4096}, 1, 65536},
        {"packets longer than the block", {1, 1000, 1000}, 0, 512},
        {"plain bytes, then packets longer than the block", {700, 300, 2000, 4096, 5}, 2, 512},
        {"no descriptor for the look (ulimit -n 6)", std::vector<std::size_t>(16, 1000), 0, 4096, "ulimit -n 6;"},
        {"no descriptor for the look (ulimit -n 7)", std::vector<std::size_t>(16, 1000), 0, 4096, "ulimit -n 7;"},
        {"no packets at all", {3000, 1, 5000, 40000}, 4, 4096},
        // A batch takes the whole pipe: one that stopped at whole blocks
        // would split a packet.
        // A packet takes a slot, and a slot is a page: a pipe of 1 MiB holds
        // 256 of them on 4 KiB pages, 16 on 64 KiB pages.
        {"packets filling a pipe of 1 MiB, at a block that does not divide it",
         std::vector<std::size_t>((1 << 20) / std::size_t(sysconf(_SC_PAGESIZE)), 4096), 0, 3000},
    };
    for (const row& r : rows) {
        std::size_t size = 0;
        for (std::size_t n : r.pieces) size += n;
        const std::string data = pattern(size), out = dir.path("out");
        // What reads of `bs` take from such a pipe.
        std::string expected;
        std::vector<std::size_t> reads;
        const int oracle = pipe_of_writes(data, r.pieces, r.plain);
        ASSERT_GE(oracle, 0) << r.what;
        std::vector<char> block(r.bs);
        for (ssize_t n; (n = read(oracle, block.data(), r.bs)) > 0;) {
            expected.append(block.data(), std::size_t(n));
            reads.push_back(std::size_t(n));
        }
        close(oracle);
        const std::string job = "offset=0," + std::to_string(size);
        for (bool to_file : {true, false}) {
            SCOPED_TRACE(testing::Message() << r.what << (to_file ? ", to a file" : ", to a pipe"));
            fresh_mnt();
            splash_screen splash;
            drained_pipe downstream(512);
            tool_run run;
            run.args = {"bs=" + std::to_string(r.bs), job};
            if (to_file) run.args.push_back("of=" + out);
            run.shell_prefix = r.prefix;
            run.stdin_fd = pipe_of_writes(data, r.pieces, r.plain);
            run.stdout_fd = downstream.write_end();
            const tool_result t = run_tool(run);
            downstream.finish();
            close(run.stdin_fd);
            EXPECT_EQ(t.status, 0);
            EXPECT_EQ(t.err, "");
            const std::string bytes = to_file ? read_file(out) : downstream.bytes;
            EXPECT_TRUE(bytes == expected) << bytes.size() << " bytes where reads of bs take " << expected.size();
            EXPECT_EQ(splash.received(), stream_for_pieces(reads, r.bs, 0, std::int64_t(size)));
            unlink(out.c_str());
        }
    }
}

// One piece of a drawn layout: its size, and whether it is written in
// packet mode.
struct drawn_piece {
    std::size_t size;
    bool packet;
};

std::string describe(const std::vector<drawn_piece>& layout) {
    std::string text;
    for (const drawn_piece& p : layout) text += (p.packet ? " P" : " ") + std::to_string(p.size);
    return text;
}

// Writes the layout into `fd` (the write end of a pipe), switching packet
// mode as each piece says; a write that would wait ends it: returns how many
// pieces went in.
std::size_t write_layout(int fd, const std::string& data, const std::vector<drawn_piece>& layout,
                         std::size_t first = 0, std::size_t count = SIZE_MAX) {
    std::size_t at = 0, i = 0;
    for (; i < first; ++i) at += layout[i].size;
    for (; i < layout.size() && i - first < count; at += layout[i++].size) {
        if (fcntl(fd, F_SETFL, O_NONBLOCK | (layout[i].packet ? O_DIRECT : 0)) != 0) break;
        if (write(fd, data.data() + at, layout[i].size) != ssize_t(layout[i].size)) break;
    }
    return i - first;
}

// What reads of `bs` take from a pipe that holds `count` pieces of the
// layout from `first` on: the bytes appended, each read's count pushed.
void read_layout(const std::string& data, const std::vector<drawn_piece>& layout, std::size_t first,
                 std::size_t count, std::size_t bs, std::string& bytes, std::vector<std::size_t>& reads) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    (void)fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    ASSERT_EQ(write_layout(ends[1], data, layout, first, count), count);
    close(ends[1]);
    std::vector<char> block(bs);
    for (ssize_t n; (n = read(ends[0], block.data(), bs)) > 0;) {
        bytes.append(block.data(), std::size_t(n));
        reads.push_back(std::size_t(n));
    }
    close(ends[0]);
}

// Layouts the suite draws itself: plain and packet pieces of sizes around
// 1, the page and the pipe's size, packet mode switched at random, a random
// `bs`; the input pipe filled before the start, or fed a piece at a time,
// each once the tool waits for more; into a file or a pipe. The bytes
// written and the messages must be those of reads of `bs` from the same pipe. A failure names its
// seed and layout; KORVANE_LAYOUT_SEED=N draws from another seed.
TEST_F(Pipes, DrawnLayoutsCopyAsReadsOfTheBlockSize) {
    const char* given = std::getenv("KORVANE_LAYOUT_SEED");
    const unsigned seed = given != nullptr ? unsigned(std::strtoul(given, nullptr, 10)) : 20261217u;
    std::mt19937 draw(seed);
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t around[] = {1, 2, page - 1, page, page + 1, 3000, 65536, (1 << 20) / 2, 1 << 20};
    const std::size_t block_sizes[] = {1, 2, 3, 512, 1000, 4095, 4096, 4097, 65536, 1 << 20};
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(draw); };
    const int layouts = std::max(40, (tool_is_emulated() ? 60 : 300) / timeout_scale());
    for (int n = 0; n < layouts; ++n) {
        const bool fed = pick(3) == 0;
        std::vector<drawn_piece> layout(1 + pick(fed ? 5 : 8));
        for (drawn_piece& p : layout) {
            const std::size_t base = around[pick(sizeof around / sizeof around[0])];
            const std::size_t spread = base / 8 + 2;
            p.size = std::max<std::size_t>(1, std::min<std::size_t>(1 << 20, base + pick(spread) - spread / 2));
            p.packet = pick(2) == 0;
        }
        std::size_t size = 0;
        for (const drawn_piece& p : layout) size += p.size;
        // Blocks of a few bytes for small layouts only: a MiB a byte a read
        // is a million calls.
        std::size_t bs = block_sizes[pick(sizeof block_sizes / sizeof block_sizes[0])];
        while (bs < 512 && size / bs > 20000) bs = block_sizes[pick(sizeof block_sizes / sizeof block_sizes[0])];
        const std::string data = pattern(size), out = dir.path("out");
        int feed[2];
        ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
        (void)fcntl(feed[1], F_SETPIPE_SZ, 1 << 20);
        if (!fed) {
            // What surely fits before the start: a packet takes a slot a page,
            // plain bytes may start a slot of their own (a write that would
            // wait may write part of a piece, which the layout would not say).
            std::size_t slots = (1 << 20) / page, kept = 0;
            for (; kept < layout.size(); ++kept) {
                const std::size_t need = (layout[kept].size + page - 1) / page + (layout[kept].packet ? 0 : 1);
                if (need > slots) break;
                slots -= need;
            }
            layout.resize(std::max<std::size_t>(kept, 0));
            if (layout.empty()) layout.push_back({1 + pick(page), pick(2) == 0});
            ASSERT_EQ(write_layout(feed[1], data, layout), layout.size());
        }
        size = 0;
        for (const drawn_piece& p : layout) size += p.size;
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", layout " << n << (fed ? ", fed" : ", filled")
                                        << ", bs=" << bs << " (P: a packet):" << describe(layout));
        std::string expected;
        std::vector<std::size_t> reads;
        for (std::size_t i = 0; i < layout.size(); i += fed ? 1 : layout.size())
            read_layout(data, layout, i, fed ? 1 : layout.size(), bs, expected, reads);
        fresh_mnt();
        splash_screen splash;
        tool_run run;
        // A total of 1 tells every chunk (each is at least a whole step of
        // 0.01): a chunk split in two shows, where a total of the size hides
        // a split near the end. Not for thousands of chunks: the splash
        // FIFO would fill before the test reads it.
        const std::int64_t total = reads.size() > 2000 || pick(4) == 0 ? std::int64_t(size) : 1;
        run.args = {"bs=" + std::to_string(bs), "offset=0," + std::to_string(total)};
        // Into a file, or into a pipe read as it fills.
        const bool into_pipe = pick(2) == 0;
        SCOPED_TRACE(into_pipe ? "into a pipe" : "into a file");
        drained_pipe downstream(65536);
        if (into_pipe) run.stdout_fd = downstream.write_end();
        else run.args.push_back("of=" + out);
        run.stdin_fd = feed[0];
        run.while_running = [&](pid_t pid, int) {
            if (fed) {
                for (std::size_t i = 0; i < layout.size(); ++i) {
                    wait_for_input(pid, feed[1]);
                    if (write_layout(feed[1], data, layout, i, 1) != 1) break;
                }
            }
            close(feed[1]);
        };
        const tool_result t = run_tool(run);
        close(feed[0]);
        downstream.finish();
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "");
        const std::string bytes = into_pipe ? downstream.bytes : read_file(out);
        EXPECT_TRUE(bytes == expected) << bytes.size() << " bytes where reads of bs take " << expected.size();
        EXPECT_EQ(splash.received(), stream_for_pieces(reads, bs, 0, total));
        unlink(out.c_str());
        if (HasFailure()) break;  // one layout's report is enough to find it again
    }
}

// Once batches are off for good, or cannot be had, no descriptor of their
// pipes stays open for the rest of the run: with too few descriptors left
// for the look, and after a batch of packets was read back. The tool is
// looked at while it waits for more input.
TEST_F(Pipes, NoBatchPipeOutlivesItsUse) {
    struct row {
        const char* what;
        const char* prefix;
        bool packets;
        bool into_pipe;  // standard output, a pipe: spans, not batches
    } rows[] = {
        // With the output on 3: no batch pipe; a batch pipe and nothing for
        // the look; a batch pipe, /dev/null and no look pipe.
        {"too few descriptors for the look (ulimit -n 5)", "ulimit -n 5;", false, false},
        {"too few descriptors for the look (ulimit -n 6)", "ulimit -n 6;", false, false},
        {"too few descriptors for the look (ulimit -n 7)", "ulimit -n 7;", false, false},
        {"a batch of packets read back", "", true, false},
        {"a span of packets: the look is off", "", true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_mnt();
        // Writes of 3000 bytes: a packet each, which a read of 4096 takes whole.
        const std::string data = pattern(12000), out = dir.path("out");
        int feed[2];
        ASSERT_EQ(pipe2(feed, r.packets ? O_DIRECT : 0), 0);
        tool_run run;
        run.args = {"bs=4096"};
        if (!r.into_pipe) run.args.push_back("of=" + out);
        run.shell_prefix = r.prefix;
        run.stdin_fd = feed[0];
        std::vector<int> held;
        run.while_running = [&](pid_t pid, int) {
            for (std::size_t at = 0; at < 6000; at += 3000) (void)!write(feed[1], data.data() + at, 3000);
            wait_for_input(pid, feed[1]);
            for (const auto& [fd, what] : open_descriptors(pid)) held.push_back(fd);
            for (std::size_t at = 6000; at < 12000; at += 3000) (void)!write(feed[1], data.data() + at, 3000);
            wait_for_input(pid, feed[1]);
            close(feed[1]);
        };
        const tool_result t = run_tool(run);
        close(feed[0]);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, no_splash());
        // The standard streams and the output.
        const std::vector<int> streams{0, 1, 2}, with_output{0, 1, 2, 3};
        EXPECT_EQ(held, r.into_pipe ? streams : with_output);
        EXPECT_TRUE((r.into_pipe ? t.out : read_file(out)) == data);
    }
}

// A stream socket whose reader is slow takes each batch as a write would
// be taken: the move waits, and never fails for want of room.
TEST_F(Pipes, SlowStreamSocketAsTheOutput) {
    const std::string data = pattern(6 << 20), in = dir.path("in");
    write_file(in, data);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    std::string got;
    std::thread reader([&] {
        std::vector<char> chunk(16384);
        for (ssize_t n; (n = read(ends[1], chunk.data(), chunk.size())) > 0; usleep(200))
            got.append(chunk.data(), std::size_t(n));
    });
    tool_run run;
    run.args = {"if=" + in, "bs=65536"};
    run.stdout_fd = ends[0];
    run.timeout_s = 60;
    const tool_result t = run_tool(run);
    shutdown(ends[0], SHUT_WR);
    reader.join();
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, no_splash());
    EXPECT_TRUE(got == data) << got.size() << " bytes of " << data.size();
}

// Lets pipes grow to `size` while it lasts, where only fs.pipe-max-size
// stands in the way (root without CAP_SYS_RESOURCE, as in some containers).
class pipe_max_raised {
public:
    explicit pipe_max_raised(int size) : old_(read_value()) {
        if (old_ > 0 && old_ < size) raised_ = write_value(size);
    }
    ~pipe_max_raised() {
        if (raised_) write_value(old_);
    }
    pipe_max_raised(const pipe_max_raised&) = delete;
    pipe_max_raised& operator=(const pipe_max_raised&) = delete;

private:
    static constexpr const char* path = "/proc/sys/fs/pipe-max-size";
    static int read_value() {
        const int fd = open(path, O_RDONLY);
        char text[32] = {};
        const bool ok = fd >= 0 && read(fd, text, sizeof text - 1) > 0;
        if (fd >= 0) close(fd);
        return ok ? std::atoi(text) : -1;
    }
    static bool write_value(int value) {
        const int fd = open(path, O_WRONLY);
        const std::string text = std::to_string(value);
        const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (fd >= 0) close(fd);
        return ok;
    }
    int old_;
    bool raised_ = false;
};

// The input pipe: one the producer made larger than the batch pipe is never
// shrunk (it is read block by block), a default one grows to the batch
// pipe's size, and either way the messages are those of reads of `bs`.
TEST_F(Pipes, InputPipeSizes) {
    const std::vector<std::size_t> small = {65536, 3, 4096, 50000, 1, 8192, 65536, 700, 12345, 4095};
    // Pieces larger than a batch pipe, and blocks larger than the pieces:
    // each read of `bs` takes one piece whole, where moves through a batch
    // pipe smaller than the input pipe would take it in two.
    const std::vector<std::size_t> large = {1536 << 10, 100, 1200 << 10};
    const std::string out = dir.path("out");
    struct row {
        const char* what;
        int asked;  // the producer's pipe size; 0: the default
        int after;  // its size once the tool has read it
        const std::vector<std::size_t>& pieces;
        std::size_t bs;
    } rows[] = {
        {"a default pipe grows", 0, 1 << 20, small, 4096},
        {"a larger pipe stays as it is", 2 << 20, 2 << 20, small, 4096},
        {"a larger pipe, pieces larger than a batch", 2 << 20, 2 << 20, large, 3000000},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_mnt();
        std::size_t size = 0;
        for (std::size_t n : r.pieces) size += n;
        const std::string data = pattern(size);
        const std::int64_t start = 300, total = start + std::int64_t(size) + 5000;
        int feed[2];
        ASSERT_EQ(pipe(feed), 0);
        const pipe_max_raised room(r.asked);
        if (r.asked > 0 && fcntl(feed[1], F_SETPIPE_SZ, r.asked) < r.asked) {
            close(feed[0]);
            close(feed[1]);
            GTEST_SKIP() << "a pipe over 1 MiB needs CAP_SYS_RESOURCE: " << std::strerror(errno);
        }
        splash_screen splash;
        std::thread feeder = feed_pieces(feed[1], data, r.pieces, 3);
        tool_run run;
        run.args = {"bs=" + std::to_string(r.bs), "of=" + out,
                    "offset=" + std::to_string(start) + "," + std::to_string(total)};
        run.stdin_fd = feed[0];
        const tool_result t = run_tool(run);
        feeder.join();
        EXPECT_EQ(fcntl(feed[0], F_GETPIPE_SZ), r.after);
        close(feed[0]);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "");
        EXPECT_TRUE(read_file(out) == data);
        EXPECT_EQ(splash.received(), stream_for_pieces(r.pieces, r.bs, start, total));
        unlink(out.c_str());
    }
}

// A stream socket and a terminal as standard input, pieces smaller than
// `bs`: each read takes the one piece there, one chunk a piece.
TEST_F(Pipes, SocketAndTerminalInputsGiveAChunkAPiece) {
    const std::vector<std::size_t> pieces = {1, 200, 7, 64, 2, 150, 1, 99, 33, 5, 180, 2};
    std::size_t size = 0;
    for (std::size_t n : pieces) size += n;
    const std::string data = pattern(size);
    const std::int64_t start = 40, total = start + std::int64_t(size) + 100;
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "a terminal" : "a stream socket");
        fresh_mnt();
        int reading = -1, writing = -1;
        const std::string out = dir.path("out");
        unlink(out.c_str());
        if (terminal) {
            ASSERT_TRUE(open_terminal(writing, reading, O_RDWR));
            termios raw{};
            ASSERT_EQ(tcgetattr(reading, &raw), 0);
            cfmakeraw(&raw);
            ASSERT_EQ(tcsetattr(reading, TCSANOW, &raw), 0);
        } else {
            int ends[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
            reading = ends[0];
            writing = ends[1];
        }
        splash_screen splash;
        const std::string stream = stream_for_pieces(pieces, 4096, start, total);
        // A terminal has no end of input, and closing its other side may fail
        // the last read: the feeder writes through a copy, and the tool is
        // stopped once every byte and message is out.
        std::thread feeder = feed_pieces(terminal ? dup(writing) : writing, data, pieces, 0, out);
        tool_run run;
        run.args = {"bs=4096", "of=" + out, "offset=" + std::to_string(start) + "," + std::to_string(total)};
        run.stdin_fd = reading;
        if (terminal) {
            run.while_running = [&](pid_t pid, int) {
                feeder.join();
                for (int i = 0, sent = 0; i < 2000; ++i) {
                    ioctl(splash.reader(), FIONREAD, &sent);
                    if (std::size_t(sent) >= stream.size()) break;
                    usleep(5000);
                }
                kill(pid, SIGTERM);
            };
        }
        const tool_result t = run_tool(run);
        if (!terminal) feeder.join();
        close(reading);
        if (terminal) close(writing);
        EXPECT_EQ(t.status, terminal ? 128 + SIGTERM : 0);
        EXPECT_EQ(t.err, "");
        EXPECT_TRUE(read_file(out) == data);
        EXPECT_EQ(splash.received(), stream);
    }
}

// The error's text: what follows the last ": " of the first line that has one.
std::string error_of(const std::string& err) {
    const std::string rest = err.substr(0, err.find('\n'));
    const std::size_t colon = rest.rfind(": ");
    return colon == std::string::npos ? std::string() : rest.substr(colon + 2);
}

// Odd standard inputs and if= operands, each made twice: once for GNU dd,
// once for the tool, identical. Both copy the same bytes and end the same
// way (status 0 or a failure, with the same error's text), and the tool
// never waits where dd does not: a poll or a tee that stands for a read
// must answer when the read would. A splash screen reads the FIFO.
TEST_F(Pipes, OddInputsEndAsGnuDdEnds) {
    if (!have("dd")) GTEST_SKIP() << "needs GNU dd";
    const std::string data = pattern(5000), odd_dir = dir.path("a-directory");
    ASSERT_EQ(mkdir(odd_dir.c_str(), 0700), 0);
    // Makes the descriptor to give as standard input (-1: none, the operand
    // names the input); `keep` holds what must stay open until the run ends.
    using maker = std::function<int(std::vector<int>& keep)>;
    auto pipe_with = [&](bool nonblocking, std::size_t bytes, bool writer_stays, bool give_write_end) {
        return maker([=, &data](std::vector<int>& keep) {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) != 0) return -1;
            (void)!write(ends[1], data.data(), bytes);
            const int given = give_write_end ? ends[1] : ends[0], other = give_write_end ? ends[0] : ends[1];
            keep.push_back(given);
            if (writer_stays || give_write_end) keep.push_back(other);
            else close(other);
            return given;
        });
    };
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto fifo_nonblocking = [&](bool writer, bool then_blocking = false) {
        return maker([=, &data](std::vector<int>& keep) {
            const int r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (then_blocking) fcntl(r, F_SETFL, 0);
            keep.push_back(r);
            if (writer) {
                const int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                (void)!write(w, data.data(), 300);
                keep.push_back(w);
            }
            return r;
        });
    };
    struct row {
        const char* what;
        maker make;
        std::vector<std::string> args;
    } rows[] = {
        {"the write end of a pipe", pipe_with(false, 0, true, true), {}},
        {"the write end of a pipe, at bs=1000", pipe_with(false, 0, true, true), {"bs=1000"}},
        {"an empty non-blocking pipe, its writer open", pipe_with(true, 0, true, false), {}},
        {"a non-blocking pipe holding 5000 bytes, its writer open", pipe_with(true, 5000, true, false), {}},
        {"the same at bs=512", pipe_with(true, 5000, true, false), {"bs=512"}},
        {"a non-blocking pipe holding 5000 bytes, its writer gone", pipe_with(true, 5000, false, false), {}},
        {"a blocking pipe holding 5000 bytes, its writer gone", pipe_with(false, 5000, false, false), {}},
        {"a stream socket holding 5000 bytes, shut for reading",
         [&](std::vector<int>& keep) {
             int ends[2];
             if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
             (void)!write(ends[1], data.data(), data.size());
             shutdown(ends[0], SHUT_RD);
             keep.insert(keep.end(), {ends[0], ends[1]});
             return ends[0];
         },
         {}},
        {"a FIFO opened non-blocking, a writer holding it open with 300 bytes", fifo_nonblocking(true), {}},
        {"a FIFO opened non-blocking, no writer", fifo_nonblocking(false), {}},
        // No writer has come since the open: a read ends at once, a poll
        // would wait for one (the kernel holds back the hang-up till then).
        {"a FIFO opened non-blocking, then made blocking, no writer", fifo_nonblocking(false, true), {}},
        {"a directory",
         [&](std::vector<int>& keep) {
             const int d = open(odd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             keep.push_back(d);
             return d;
         },
         {}},
        {"if= a directory", [](std::vector<int>&) { return -1; }, {"if=" + odd_dir}},
    };
    for (const row& r : rows) {
        for (bool into_pipe : {false, true}) {
            SCOPED_TRACE(testing::Message() << r.what << (into_pipe ? ", into a pipe" : ", into a file"));
            tool_result ended[2];
            std::string copied[2];
            for (int tool = 0; tool < 2; ++tool) {
                fresh_mnt();
                splash_screen splash;
                const std::string out = dir.path(tool == 1 ? "tool-out" : "dd-out");
                unlink(out.c_str());
                std::vector<int> keep;
                tool_run run;
                run.stdin_fd = r.make(keep);
                if (run.stdin_fd < 0 && r.args.empty()) FAIL() << "no such descriptor here";
                run.args = r.args;
                if (!into_pipe) run.args.push_back("of=" + out);
                if (tool == 0) {
                    run.program = "dd";
                    run.args.push_back("status=none");
                }
                run.timeout_s = 5;
                ended[tool] = run_tool(run);
                for (int fd : keep) close(fd);
                copied[tool] = into_pipe ? ended[tool].out : read_file(out);
            }
            EXPECT_FALSE(ended[1].timed_out) << "dd ended: status " << ended[0].status << ", " << ended[0].err;
            EXPECT_EQ(ended[0].status == 0, ended[1].status == 0) << ended[0].err << ended[1].err;
            if (ended[0].status != 0) {
                EXPECT_EQ(ended[1].status, 255);
            }
            EXPECT_EQ(error_of(ended[1].err), error_of(ended[0].err)) << ended[0].err << ended[1].err;
            EXPECT_TRUE(copied[1] == copied[0]) << copied[1].size() << " bytes, dd " << copied[0].size();
        }
    }
}

}  // namespace
