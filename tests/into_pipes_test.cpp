// SPDX-License-Identifier: MIT
// Into a pipe: an output pipe or FIFO read as it fills, read only at the
// end, or whose reader goes mid-run. Small blocks go in spans, yet the
// bytes, the messages and what the pipe holds are those of writing each
// block as a read of `bs` gave it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tool.h"
#include "trace.h"

namespace {

// What a pipe holds of writes is worked out on pipes of the kernel's own
// making: where this user may have no such pipes (a limit on its pipes'
// pages, met by its other processes), that is said, not failed. Looked at
// first, and again where a test finds a pipe other than it asked for.
class IntoPipes : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        if (IsSkipped()) return;
        if (const std::string why = pipes_limited(); !why.empty()) GTEST_SKIP() << why;
    }
};

#define SKIP_WHERE_PIPES_ARE_LIMITED(holds) \
    if (!(holds) && !pipes_limited().empty()) GTEST_SKIP() << pipes_limited()

// How many `piece`-byte writes a new pipe takes before it is full.
std::size_t writes_that_fit(std::size_t piece) {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return 0;
    const std::string bytes(piece, 'x');
    std::size_t n = 0;
    while (write(ends[1], bytes.data(), piece) == ssize_t(piece)) ++n;
    close(ends[0]);
    close(ends[1]);
    return n;
}

// Pieces fed one at a time into a tool whose output pipe is read only at
// the end: the pipe holds as many of them as it holds of writes of each
// piece, whatever their sizes (a pipe slot holds one move, however small,
// where written bytes share the slots' pages), so the tool never waits on
// it; every piece is read alone and told as one chunk. Standard output, and
// a FIFO named by of=.
TEST_F(IntoPipes, PiecesIntoAPipeReadAtTheEnd) {
    struct row {
        const char* what;
        std::vector<std::size_t> pieces;
        std::size_t bs;
    } rows[] = {
        {"small pieces", {1, 300, 7, 50, 2, 1, 120, 3, 9, 30, 5, 1, 1, 40, 13, 6, 2, 8, 11, 1, 17, 4, 23, 1, 2, 6},
         200},
        {"pieces of a page and a byte", std::vector<std::size_t>(writes_that_fit(4097), 4097), 65536},
        {"pieces of 400 bytes", std::vector<std::size_t>(writes_that_fit(400), 400), 65536},
    };
    for (const row& r : rows) {
        std::size_t size = 0;
        for (std::size_t n : r.pieces) size += n;
        const std::string data = pattern(size), fifo = dir.path("fifo");
        const std::int64_t start = 17, total = start + std::int64_t(size);
        for (bool named : {false, true}) {
            SCOPED_TRACE(testing::Message() << r.what << " (" << r.pieces.size() << ")"
                                            << (named ? ", of= a FIFO" : ", standard output"));
            fresh_mnt();
            splash_screen splash;
            int feed[2], downstream[2];
            ASSERT_EQ(pipe(feed), 0);
            if (named) {
                ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
                downstream[0] = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
                downstream[1] = -1;
            } else {
                ASSERT_EQ(pipe(downstream), 0);
            }
            std::thread feeder = feed_pieces(feed[1], data, r.pieces, 0);
            tool_run run;
            run.args = {"bs=" + std::to_string(r.bs), "offset=" + std::to_string(start) + "," + std::to_string(total)};
            if (named) run.args.push_back("of=" + fifo);
            else run.stdout_fd = downstream[1];
            run.stdin_fd = feed[0];
            run.timeout_s = 5;
            const tool_result t = run_tool(run);
            feeder.join();
            close(feed[0]);
            if (!named) close(downstream[1]);
            fcntl(downstream[0], F_SETFL, 0);
            std::string got;
            std::vector<std::size_t> counts;
            read_in_calls(downstream[0], 65536, got, counts).join();
            close(downstream[0]);
            unlink(fifo.c_str());
            EXPECT_EQ(t.status, 0);
            EXPECT_EQ(t.err, "");
            EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
            EXPECT_EQ(splash.received(), stream_for_pieces(r.pieces, r.bs, start, total));
        }
    }
}

// Copies `source` (holding `content`, its size given by offset=) into a pipe
// read as it fills, at block sizes on either side of a span and of a page,
// from its start and from a block in: every byte, and the messages that the
// same copy to /dev/null sends (blocks told as reads of `bs` give them).
void into_a_pipe_at_every_block_size(const scratch_dir& dir, const std::string& source, const std::string& content) {
    const std::string job = "offset=0," + std::to_string(content.size());
    for (const char* bs : {"bs=1", "bs=512", "bs=3000", "bs=4096", "bs=131072", "bs=131073", "bs=1048576",
                           "bs=4194304"}) {
        for (const char* skip : {"skip=0", "skip=3"}) {
            const std::size_t from = std::size_t(std::atoi(bs + 3)) * std::size_t(std::atoi(skip + 5));
            if (from > content.size()) continue;  // a device refuses to seek past its end
            SCOPED_TRACE(testing::Message() << bs << " " << skip);
            const std::string expected = content.substr(from);
            const std::vector<std::string> args = {bs, skip, job};
            const std::string sent = stream_for_prefix(dir, content, content.size(), args);
            splash_screen splash;
            drained_pipe downstream(65536);
            tool_run run;
            run.args = {"if=" + source, bs, skip, job};
            run.stdout_fd = downstream.write_end();
            run.timeout_s = 60;
            const tool_result t = run_tool(run);
            downstream.finish();
            EXPECT_EQ(t.status, 0);
            EXPECT_EQ(t.err, "");
            EXPECT_TRUE(downstream.bytes == expected) << downstream.bytes.size() << " of " << expected.size();
            EXPECT_EQ(splash.received(), sent);
            splash.close_reader();
            unlink(splash_path);
        }
    }
}

TEST_F(IntoPipes, IntoAPipeFromAFileAtEveryBlockSize) {
    const std::string data = pattern((1 << 20) + 777), in = dir.path("in");
    write_file(in, data);
    into_a_pipe_at_every_block_size(dir, in, data);
}

TEST_F(IntoPipes, IntoAPipeFromABlockDeviceAtEveryBlockSize) {
    loop_device dev(dir.path("dev"), 4, 2);
    SKIP_WITHOUT(dev);
    std::string content = pattern((1 << 20) + 777);
    dev.put(0, content);
    content.resize(2 << 20);  // the rest of the device: zeros
    into_a_pipe_at_every_block_size(dir, dev.path(), content);
}

// Into a pipe, small blocks go in spans, a few calls for all of it, from a
// file and from a pipe (one byte alone first, or full), down to blocks of
// one byte. The output pipe holds all of it, and is read at the end.
TEST_F(IntoPipes, SmallBlocksIntoAPipeGoInSpans) {
    if (!have("strace") || tool_is_emulated()) GTEST_SKIP() << "needs strace and the native tool";
    const std::string data = pattern(200000), in = dir.path("in"), log = dir.path("trace");
    write_file(in, data);
    for (const char* bs : {"bs=1", "bs=512"}) {
        for (const char* from : {"a file", "a pipe", "a pipe, one byte first"}) {
            SCOPED_TRACE(testing::Message() << bs << " from " << from);
            int downstream[2], feed[2] = {-1, -1};
            ASSERT_EQ(pipe2(downstream, O_CLOEXEC), 0);
            ASSERT_GE(fcntl(downstream[1], F_SETPIPE_SZ, 1 << 20), int(data.size()));
            tool_run run;
            run.args = {bs};
            run.stdout_fd = downstream[1];
            if (std::string(from) == "a file") run.args.push_back("if=" + in);
            else if (std::string(from) == "a pipe") run.input = data;
            else {
                ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
                run.stdin_fd = feed[0];
                run.while_running = [&](pid_t, int) {
                    // Once the byte is out, it went alone.
                    (void)!write(feed[1], data.data(), 1);
                    for (int i = 0, held = 0; i < 10000 && (ioctl(downstream[0], FIONREAD, &held) != 0 || held < 1);
                         ++i)
                        usleep(1000);
                    for (std::size_t at = 1; at < data.size();) {
                        const ssize_t n = write(feed[1], data.data() + at, data.size() - at);
                        if (n <= 0) break;
                        at += std::size_t(n);
                    }
                    close(feed[1]);
                };
            }
            run.wrap = traced({"strace", "-o", log, "-e", "trace=read,write,tee,splice"});
            const tool_result t = run_tool(run);
            close(downstream[1]);
            if (feed[0] >= 0) close(feed[0]);
            std::string got;
            std::vector<std::size_t> counts;
            read_in_calls(downstream[0], 65536, got, counts).join();
            close(downstream[0]);
            EXPECT_EQ(t.status, 0);
            EXPECT_TRUE(got == data) << got.size() << " bytes";
            int moves = 0;
            for (const traced_call& c : read_trace(log))
                moves += c.is("read") || c.is("write", 1) || c.is("tee") || c.is("splice");
            // A block a call would be 780 at bs=512; a sanitizer's runtime reads a few files of its own.
            EXPECT_LE(moves, 60) << read_file(log).substr(0, 2000);
        }
    }
}

// A pipe of `capacity` bytes (the page where pages are larger) holding
// `before` bytes someone wrote first, as one write; false where the pipe
// cannot be had at that size.
bool pipe_holding(int (&ends)[2], std::size_t capacity, std::size_t before) {
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    const std::string first(before, '#');
    if (fcntl(ends[1], F_SETPIPE_SZ, int(capacity)) < int(capacity) ||
        write(ends[1], first.data(), before) != ssize_t(before)) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    return true;
}

// What the plain copy leaves in such a pipe that nothing reads: each block
// of `bs` written with a write of its own, until one would wait. The
// blocks it took whole, and the bytes the pipe holds then (the kernel's
// own merging of writes, on an identical pipe).
struct block_writes {
    std::size_t blocks = 0, held = 0;
};

block_writes block_writes_fit(std::size_t capacity, std::size_t before, std::size_t bs) {
    int ends[2];
    block_writes fit;
    if (!pipe_holding(ends, capacity, before)) return fit;
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string block(bs, 'x');
    while (write(ends[1], block.data(), bs) == ssize_t(bs)) ++fit.blocks;
    int held = 0;
    ioctl(ends[1], FIONREAD, &held);
    fit.held = std::size_t(held);
    close(ends[0]);
    close(ends[1]);
    return fit;
}

// An output pipe that nothing reads holds at least what writes of each
// block would leave in it, against the plain copy on an identical pipe,
// whatever the pipe holds first (its last page part full, which writes of
// blocks top up block by block), the blocks, the position in the input and
// the input: the blocks that those writes fit, the tool writes whole and
// ends (a reader that waits for the end would otherwise wait for ever);
// given more, it waits holding no fewer bytes than they would. From a pipe
// that holds all of it at the start (reads of `bs` then take whole blocks,
// as the plain copy here writes them; a pipe fed as the tool reads gives
// short reads where it pleases).
TEST_F(IntoPipes, IntoAPipeReadOnlyAtTheEnd) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    struct row {
        const char* what;
        std::size_t capacity;  // of the output pipe (the page, where it is larger)
        std::size_t before;    // bytes already in it
        std::size_t bs;        // 0: the pipe's capacity
    } rows[] = {
        {"blocks of 512", 65536, 0, 512},
        {"blocks of 512 after 100 bytes", 65536, 100, 512},
        {"blocks of 512 after 100 bytes, a MiB pipe", 1 << 20, 100, 512},
        {"blocks of 1024 after 3000 bytes, a MiB pipe", 1 << 20, 3000, 1024},
        {"single bytes after 100 bytes", 65536, 100, 1},
        {"blocks of 3000", 65536, 0, 3000},
        {"blocks of 3000 after 100 bytes", 65536, 100, 3000},
        {"pages after 100 bytes", 65536, 100, 4096},
        {"blocks of a span and a byte after 100 bytes", 65536, 100, 131073},
        {"one block of the whole pipe", 65536, 0, 0},
    };
    for (const row& r : rows) {
        const std::size_t capacity = std::max(r.capacity, page), bs = r.bs > 0 ? r.bs : capacity;
        const block_writes fit = block_writes_fit(capacity, r.before, bs);
        SKIP_WHERE_PIPES_ARE_LIMITED(fit.held > 0);
        ASSERT_GT(fit.held, 0u) << r.what << ": no pipe of " << capacity;
        for (bool more : {false, true}) {
            for (const char* from : {"a file", "a file, from a block in", "a pipe"}) {
                SCOPED_TRACE(testing::Message() << r.what << ", from " << from << (more ? ", given more" : ""));
                const bool piped = from[2] == 'p';
                if (piped && more) continue;
                const std::size_t skip = from[6] == ',' ? 1 : 0;
                const std::size_t size = (fit.blocks + (more ? 2 * capacity / bs + 2 : 0)) * bs;
                const std::string data = pattern(bs * skip + size), in = dir.path("in");
                write_file(in, data);
                int downstream[2], feed[2] = {-1, -1};
                const bool made = pipe_holding(downstream, capacity, r.before);
                SKIP_WHERE_PIPES_ARE_LIMITED(made);
                ASSERT_TRUE(made);
                tool_run run;
                run.args = {"bs=" + std::to_string(bs)};
                if (piped) {
                    ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
                    const bool enlarged = fcntl(feed[1], F_SETPIPE_SZ, int(capacity)) >= int(capacity);
                    SKIP_WHERE_PIPES_ARE_LIMITED(enlarged);
                    ASSERT_TRUE(enlarged);
                    ASSERT_EQ(write(feed[1], data.data(), data.size()), ssize_t(data.size()));
                    close(feed[1]);
                    run.stdin_fd = feed[0];
                } else {
                    run.args.push_back("if=" + in);
                    run.args.push_back("skip=" + std::to_string(skip));
                }
                run.stdout_fd = downstream[1];
                run.timeout_s = 10;
                std::size_t held = 0;
                // Given more, the tool must come to wait on the full pipe:
                // what it holds then, and the tool is stopped there.
                if (more) {
                    run.while_running = [&](pid_t pid, int) {
                        for (int same = 0, last = -1; same < 10;) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                            int now = 0;
                            ioctl(downstream[0], FIONREAD, &now);
                            same = now == last && process_state(pid) == 'S' ? same + 1 : 0;
                            last = now;
                        }
                        int now = 0;
                        ioctl(downstream[0], FIONREAD, &now);
                        held = std::size_t(now);
                        kill(pid, SIGKILL);
                    };
                }
                const tool_result t = run_tool(run);
                close(downstream[1]);
                if (piped) close(feed[0]);
                std::string got;
                std::vector<std::size_t> counts;
                read_in_calls(downstream[0], 65536, got, counts).join();
                close(downstream[0]);
                if (more) {
                    SKIP_WHERE_PIPES_ARE_LIMITED(held >= fit.held);
                    EXPECT_GE(held, fit.held);
                    EXPECT_LT(held, r.before + size);
                    continue;
                }
                EXPECT_FALSE(t.timed_out);
                EXPECT_EQ(t.status, 0);
                EXPECT_TRUE(got == std::string(r.before, '#') + data.substr(bs * skip)) << got.size() << " bytes";
            }
        }
    }
}

// The page the tool's own last write left part full is topped up as writes
// of each block would top it up: pieces, each taken alone from the input
// pipe (and written alone), then more than the output pipe holds, into a
// pipe that nothing reads, empty or holding another writer's bytes (its
// last page not known: each block goes in a write of its own). The tool comes to wait holding no fewer bytes
// than a plain writer of the same reads' blocks (n / bs blocks of a piece
// of n, then the rest) on an identical pipe. Rows of pieces that meet each
// case of the page's top-up, then drawn ones: a failure names its seed,
// and KORVANE_LAYOUT_SEED=N draws from another.
TEST_F(IntoPipes, IntoAPipeAfterPiecesOfItsOwn) {
    const char* given = std::getenv("KORVANE_LAYOUT_SEED");
    const unsigned seed = given != nullptr ? unsigned(std::strtoul(given, nullptr, 10)) : 20261218u;
    std::mt19937 draw(seed);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(draw); };
    // Sixteen pages: 64 KiB where pages are 4 KiB, room for pieces of a few pages anywhere.
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE)), capacity = 16 * page;
    const std::size_t block_sizes[] = {1, 100, 512, 1000, 2000, 3000, 4096, 5000};
    signal(SIGPIPE, SIG_IGN);  // the feeder may be left writing into a pipe nobody reads
    struct row {
        std::vector<std::size_t> pieces;
        std::size_t bs;
        std::size_t before = 0;  // bytes another writer put in the output pipe first
    } rows[] = {
        {{100}, 512},          // the blocks that fit in the page left
        {{100}, 1},            // single bytes fill it
        {{3000}, 1024},        // one block fits
        {{1}, 131073},         // a block whose part past its pages fits
        {{page - 1}, 3000},    // none fits
        {{100, page + 3784}, 512},  // a top-up, then a span whose odd part merges into the page
        {{100, page + 904}, 131073},  // a span shorter than a block, whose part past its page fits
        {{100, 2 * page - 100}, 131073},  // ... whose part past its page fills it exactly
        {{page - 1024}, 1024},      // a block that fills the page left
        // Spans of 3000 written whole would take a page each: 48001 bytes
        // held where blocks of 200 fill the pages and end the copy.
        {std::vector<std::size_t>(19, 3000), 200, 1},
    };
    const int drawn = std::max(4, 12 / timeout_scale());
    for (int n = 0; n < int(sizeof rows / sizeof rows[0]) + drawn; ++n) {
        const bool fixed = n < int(sizeof rows / sizeof rows[0]);
        const std::size_t bs = fixed ? rows[n].bs : block_sizes[pick(sizeof block_sizes / sizeof block_sizes[0])];
        const std::size_t before = fixed ? rows[n].before : 0;
        std::vector<std::size_t> pieces = fixed ? rows[n].pieces : std::vector<std::size_t>(1 + pick(4));
        for (std::size_t& p : pieces) p = fixed ? p : 1 + pick(pick(2) == 0 ? page : 3 * page);
        std::size_t fed = 0;
        for (std::size_t p : pieces) fed += p;
        const std::string data = pattern(fed + 2 * capacity + 2 * bs);
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", case " << n << ", bs=" << bs << ", pieces "
                                        << testing::PrintToString(pieces) << ", " << before << " bytes first");
        // The plain copy: each piece's blocks, then the rest's, a write each.
        int ref[2];
        const bool made = pipe_holding(ref, capacity, before);
        SKIP_WHERE_PIPES_ARE_LIMITED(made);
        ASSERT_TRUE(made);
        fcntl(ref[1], F_SETFL, O_NONBLOCK);
        pieces.push_back(data.size() - fed);
        bool waits = false;
        for (std::size_t i = 0, at = 0; i < pieces.size() && !waits; at += pieces[i++]) {
            for (std::size_t done = 0; done < pieces[i] && !waits; done += bs) {
                const std::size_t size = std::min(bs, pieces[i] - done);
                waits = write(ref[1], data.data() + at + done, size) != ssize_t(size);
            }
        }
        pieces.pop_back();
        int fit = 0;
        ioctl(ref[1], FIONREAD, &fit);
        close(ref[0]);
        close(ref[1]);
        int downstream[2], feed[2];
        const bool made_downstream = pipe_holding(downstream, capacity, before);
        SKIP_WHERE_PIPES_ARE_LIMITED(made_downstream);
        ASSERT_TRUE(made_downstream);
        ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
        tool_run run;
        run.args = {"bs=" + std::to_string(bs)};
        run.stdin_fd = feed[0];
        run.stdout_fd = downstream[1];
        int held = 0;
        run.while_running = [&](pid_t pid, int) {
            std::size_t at = 0;
            for (std::size_t p : pieces) {
                (void)!write(feed[1], data.data() + at, p);
                at += p;
                wait_for_input(pid, feed[1]);
            }
            std::thread rest([&] { (void)!write(feed[1], data.data() + at, data.size() - at); });
            for (int same = 0, last = -1; same < 10;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ioctl(downstream[0], FIONREAD, &held);
                same = held == last && process_state(pid) == 'S' ? same + 1 : 0;
                last = held;
            }
            kill(pid, SIGKILL);
            close(feed[0]);
            rest.join();
        };
        run_tool(run);
        close(feed[1]);
        close(downstream[1]);
        // What it holds is the input's start, every byte in its place.
        std::string got;
        std::vector<std::size_t> counts;
        read_in_calls(downstream[0], 65536, got, counts).join();
        close(downstream[0]);
        SKIP_WHERE_PIPES_ARE_LIMITED(held >= fit);
        EXPECT_GE(held, fit);
        EXPECT_TRUE(got.size() >= before && got == std::string(before, '#') + data.substr(0, got.size() - before))
            << got.size() << " bytes";
    }
}

// What each call named `call` of descriptor `fd` returned, from strace's log.
std::vector<std::size_t> results_of(const std::string& log, const std::string& call, int fd) {
    std::vector<std::size_t> results;
    for (const traced_call& c : read_trace(log)) {
        long long count = 0;
        if (c.is(call, fd) && c.moved(count)) results.push_back(std::size_t(count));
    }
    return results;
}

// A reader that goes away mid-run: the write fails with "Broken pipe" and
// status 255, and the splash screen was told the chunks that the pipe took
// whole, no more (a job of one byte tells every chunk, each a step). From a
// file, the blocks taken; from a pipe, the chunks of each span that reads
// of `bs` would give (a look at a span copies it twice), then the whole
// blocks taken of the span that failed.
TEST_F(IntoPipes, IntoAPipeWhoseReaderGoes) {
    if (!have("strace")) GTEST_SKIP() << "needs strace";
    const std::string data = pattern(8 << 20), in = dir.path("in"), log = dir.path("trace");
    write_file(in, data);
    for (bool from_pipe : {false, true}) {
        for (std::size_t bs : {std::size_t(3000), std::size_t(4096), std::size_t(1) << 20}) {
            SCOPED_TRACE(testing::Message() << (from_pipe ? "from a pipe" : "from a file") << ", bs=" << bs);
            fresh_mnt();
            splash_screen splash;
            int feed[2], downstream[2];
            ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
            ASSERT_EQ(pipe2(downstream, O_CLOEXEC), 0);
            std::thread reader([fd = downstream[0]] {
                char chunk[4096];
                for (std::size_t got = 0; got < (300 << 10);) {
                    const ssize_t n = read(fd, chunk, sizeof chunk);
                    if (n <= 0) break;
                    got += std::size_t(n);
                }
                close(fd);
            });
            // Pieces of all sizes, so that the spans are too.
            std::vector<std::size_t> pieces;
            for (std::size_t at = 0, n = 1; at < data.size(); at += pieces.back(), n = n * 7 % 65521)
                pieces.push_back(std::min(n + 1, data.size() - at));
            std::thread feeder;
            tool_run run;
            run.args = {"bs=" + std::to_string(bs), "offset=0,1"};
            if (from_pipe) {
                feeder = std::thread([&] {
                    std::size_t at = 0;
                    for (std::size_t n : pieces) {
                        if (write(feed[1], data.data() + at, n) != ssize_t(n)) break;
                        at += n;
                    }
                    close(feed[1]);
                });
                run.stdin_fd = feed[0];
            } else {
                close(feed[1]);
                run.args.push_back("if=" + in);
            }
            run.stdout_fd = downstream[1];
            run.wrap = traced({"strace", "-o", log, "-e", "trace=write,tee"});
            const tool_result t = run_tool(run);
            close(downstream[1]);
            close(feed[0]);
            reader.join();
            if (feeder.joinable()) feeder.join();
            EXPECT_EQ(t.status, 255);
            EXPECT_EQ(t.err, "<stdout>: " + error_text(EPIPE) + "\n");
            std::size_t taken = 0;
            for (std::size_t n : results_of(log, "write", 1)) taken += n;
            std::size_t expected = taken / bs;
            if (from_pipe) {
                const std::vector<std::size_t> looks = results_of(log, "tee", 0);
                expected = 0;
                std::size_t left = taken;
                for (std::size_t i = 0; i < looks.size() && left > 0; i += 2) {
                    const std::size_t span = looks[i], whole = std::min(span, left);
                    expected += whole / bs + (whole == span && span % bs > 0 ? 1 : 0);
                    left -= whole;
                }
            }
            const std::string stream = splash.received();
            const std::size_t told = std::size_t(std::count(stream.begin(), stream.end(), '\0')) - 1;
            EXPECT_GE(taken, std::size_t(300) << 10);
            EXPECT_EQ(told, expected) << taken << " bytes taken";
        }
    }
}

}  // namespace
