// SPDX-License-Identifier: MIT
// Copying as a script runs it: the bytes on the output, the operands that
// place them, the calls that move them, and a run under memory checking.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "descriptor.h"
#include "progress.h"
#include "tool.h"
#include "trace.h"

namespace {

class Copying : public EndToEnd {};

TEST_F(Copying, NoOperandsCopiesStandardInputToStandardOutput) {
    const std::string data = pattern(300000);  // more than a pipe holds, both ways
    const tool_result r = run_tool({}, data);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == data);
    EXPECT_EQ(r.err, no_splash());
}

TEST_F(Copying, FileCopies) {
    struct row {
        const char* what;
        std::string input;
        std::vector<std::string> args;  // IN and OUT stand for the two files
        const char* existing;           // nullptr: no output file beforehand
        std::string output;
    } rows[] = {
        {"plain copy", pattern(9000), {}, nullptr, pattern(9000)},
        {"existing longer output keeps its tail", "abc", {}, "0123456789", "abc3456789"},
        {"seek leaves a gap of zeros", "xy", {"bs=4", "seek=2"}, nullptr,
         std::string(8, '\0') + "xy"},
        {"seek inside an existing file", "XY", {"bs=2", "seek=1"}, "abcdef", "abXYef"},
        {"skip drops whole blocks", "0123456789", {"bs=3", "skip=2"}, nullptr, "6789"},
        {"skip and bs in either order", "0123456789", {"skip=2", "bs=3"}, nullptr, "6789"},
        {"skip past the end copies nothing", "0123", {"bs=4", "skip=9"}, nullptr, ""},
        {"empty input still creates the output", "", {}, nullptr, ""},
        {"bs=0 copies nothing", "data", {"bs=0"}, nullptr, ""},
        {"odd block size", pattern(10007), {"bs=1000"}, nullptr, pattern(10007)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string in = dir.path("in"), out = dir.path("out");
        unlink(out.c_str());
        write_file(in, r.input);
        if (r.existing) write_file(out, r.existing);
        std::vector<std::string> args = r.args;
        args.insert(args.begin(), {"if=" + in, "of=" + out});
        const tool_result t = run_tool(args);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, no_splash());
        EXPECT_EQ(t.out, "");
        EXPECT_TRUE(read_file(out) == r.output);
    }
}

// A standard output that appends takes no batches: the bytes go through the
// buffer instead, after what the file held, for the first batch and for all
// the later ones, from a file and from a pipe, in small blocks and in blocks
// larger than a batch.
TEST_F(Copying, AppendingStandardOutput) {
    const std::string in = dir.path("in"), out = dir.path("out");
    const std::string data = pattern((9 << 20) + 300000);
    write_file(in, data);
    // From a file by if=, from a pipe, and from a file as standard input
    // (whose descriptor the refused batches must leave open).
    enum { named, piped, as_stdin };
    for (auto [from, bs] : {std::pair{named, "bs=512"}, {piped, "bs=512"}, {named, "bs=4194304"},
                            {piped, "bs=4194304"}, {as_stdin, "bs=512"}}) {
        SCOPED_TRACE(testing::Message() << (from == named ? "file " : from == piped ? "pipe " : "standard input ")
                                        << bs);
        write_file(out, "head");
        tool_run run;
        run.args = {bs};
        if (from == named) run.args.push_back("if=" + in);
        if (from == piped) run.input = data;
        if (from == as_stdin) run.stdin_fd = open(in.c_str(), O_RDONLY);
        run.stdout_fd = open(out.c_str(), O_WRONLY | O_APPEND);
        const tool_result t = run_tool(run);
        close(run.stdout_fd);
        if (from == as_stdin) close(run.stdin_fd);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, no_splash());
        EXPECT_TRUE(read_file(out) == "head" + data);
    }
}

// The caller turns standard output to appending between two pieces (the
// flags belong to the open file, which both share): the move that is then
// refused is written through the buffer instead, and so is the rest.
TEST_F(Copying, StandardOutputTurnedToAppendingMidRun) {
    const std::string out = dir.path("out");
    const std::string data = pattern((2 << 20) + 3);
    const std::size_t first = 1 << 20;
    write_file(out, "");
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    tool_run run;
    run.args = {"bs=3000000"};
    run.stdin_fd = feed[0];
    run.stdout_fd = open(out.c_str(), O_WRONLY);
    std::thread feeder([&] {
        (void)!write(feed[1], data.data(), first);
        struct stat st{};
        for (int i = 0; i < 2000 && (stat(out.c_str(), &st) != 0 || std::size_t(st.st_size) < first); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fcntl(run.stdout_fd, F_SETFL, O_APPEND);
        (void)!write(feed[1], data.data() + first, data.size() - first);
        close(feed[1]);
    });
    const tool_result t = run_tool(run);
    feeder.join();
    close(feed[0]);
    close(run.stdout_fd);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, no_splash());
    EXPECT_TRUE(read_file(out) == data);
}

// Sockets that keep write boundaries get one block a write, as a block-by-
// block copy gives them: never blocks merged into one datagram, nor one too
// long to send.
TEST_F(Copying, DatagramOutputsGetOneBlockAWrite) {
    const std::string in = dir.path("in");
    const std::size_t bs = 1000, size = 200 * bs + 77;
    write_file(in, pattern(size));
    struct row {
        const char* what;
        int domain, type;
    } rows[] = {
        {"UNIX datagram", AF_UNIX, SOCK_DGRAM},
        {"UNIX seqpacket", AF_UNIX, SOCK_SEQPACKET},
        {"UDP", AF_INET, SOCK_DGRAM},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        int ends[2];
        if (r.domain == AF_UNIX) {
            ASSERT_EQ(socketpair(r.domain, r.type, 0, ends), 0);
        } else {
            ends[0] = socket(AF_INET, SOCK_DGRAM, 0);
            ends[1] = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof addr;
            const int room = 8 << 20;  // every datagram fits: loopback drops what does not
            setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
            ASSERT_EQ(bind(ends[0], reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ASSERT_EQ(getsockname(ends[0], reinterpret_cast<sockaddr*>(&addr), &length), 0);
            ASSERT_EQ(connect(ends[1], reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        }
        std::vector<std::size_t> sizes;
        std::string got;
        std::thread reader([&] {
            std::vector<char> datagram(1 << 17);
            for (std::size_t n = 0; got.size() < size;) {
                pollfd p{ends[0], POLLIN, 0};
                if (poll(&p, 1, 5000) != 1) break;
                const ssize_t k = recv(ends[0], datagram.data(), datagram.size(), 0);
                if (k <= 0) break;
                n = std::size_t(k);
                sizes.push_back(n);
                got.append(datagram.data(), n);
            }
        });
        tool_run run;
        run.args = {"if=" + in, "bs=" + std::to_string(bs)};
        run.stdout_fd = ends[1];
        const tool_result t = run_tool(run);
        close(ends[1]);
        reader.join();
        close(ends[0]);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, no_splash());
        EXPECT_TRUE(got == pattern(size));
        ASSERT_EQ(sizes.size(), 201u);
        EXPECT_EQ(std::count(sizes.begin(), sizes.end(), bs), 200);
        EXPECT_EQ(sizes.back(), 77u);
    }
}

TEST_F(Copying, SkipAndSeekDoNothingOnStandardStreams) {
    const tool_result r = run_tool({"bs=1", "skip=3", "seek=5"}, "abcdef");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "abcdef");
}

TEST_F(Copying, CreatedOutputHasModeFromTheUmask) {
    struct row {
        const char* umask;
        mode_t mode;
    } rows[] = {
        {"umask 027;", 0640},
        {"umask 002;", 0664},  // group-write and other-read show
        {"umask 000;", 0666},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.umask);
        const std::string out = dir.path("out");
        unlink(out.c_str());
        tool_run run;
        run.args = {"of=" + out};
        run.shell_prefix = r.umask;
        EXPECT_EQ(run_tool(run).status, 0);
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, r.mode);
    }
}

TEST_F(Copying, OnlyTheLastOutputIsOpened) {
    const std::string first = dir.path("first"), second = dir.path("second");
    const tool_result r = run_tool({"of=" + first, "of=" + second}, "data");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(second), "data");
    EXPECT_NE(access(first.c_str(), F_OK), 0);
}

// A named pipe cannot be positioned: skip fails there, while skip=0 copies it.
TEST_F(Copying, NamedPipeInput) {
    const std::string fifo = dir.path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string data = pattern(20000);
    struct row {
        const char* skip;
        int status;
        std::string out, err;
    } rows[] = {
        {"skip=0", 0, data, no_splash()},
        {"skip=1", 255, "", no_splash() + fifo + ": " + error_text(ESPIPE) + "\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.skip);
        // Gives up when the tool never opens the pipe, rather than waiting for ever.
        std::thread writer([&] {
            const int fd = open_fifo_writer(fifo, 10000);
            if (fd < 0) return;
            (void)!write(fd, data.data(), data.size());
            close(fd);
        });
        const tool_result t = run_tool({"if=" + fifo, r.skip});
        writer.join();
        EXPECT_EQ(t.status, r.status);
        EXPECT_TRUE(t.out == r.out);
        EXPECT_EQ(t.err, r.err);
    }
}

// Sparse files: block positions past 4 GiB land exactly there, never wrapped
// (4 GiB + 4 KiB wraps to 4 KiB in 32 bits). skip and seek apart, so that a
// wrap on one side cannot line up with the same wrap on the other.
TEST_F(Copying, PositionsBeyondFourGibibytes) {
    const off_t high = (off_t(1) << 32) + 4096;  // block 1048577 of 4096 bytes
    // A wrapped skip would copy 4 GiB of the sparse input: a small tmpfs
    // makes that a quick failure rather than a full disk.
    const std::string small = dir.path("small");
    const tmpfs_mount fs(small, "size=1m");
    ASSERT_MOUNTED(fs);
    const std::string marker = pattern(4096), in = dir.path("in"), out = small + "/out";
    struct row {
        const char* what;
        const char* operand;
        off_t read_at, written_at;
    } rows[] = {
        {"skip", "skip=1048577", high, 0},
        {"seek", "seek=1048577", 0, high},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        unlink(out.c_str());
        const int fd = open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, marker.data(), 4096, r.read_at), 4096);
        close(fd);

        const tool_result t = run_tool({"if=" + in, "of=" + out, "bs=4096", r.operand});
        ASSERT_EQ(t.status, 0) << t.err;
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, r.written_at + 4096);
        const int o = open(out.c_str(), O_RDONLY);
        std::string got(4096, '\0');
        EXPECT_EQ(pread(o, got.data(), 4096, r.written_at), 4096);
        close(o);
        EXPECT_TRUE(got == marker);
    }
    umount(small.c_str());
}

// Small blocks move in batches, a few calls for all of it, from a file and
// from a pipe, down to blocks of one byte.
TEST_F(Copying, SmallBlocksMoveInBatches) {
    if (!have("strace") || tool_is_emulated()) GTEST_SKIP() << "needs strace and the native tool";
    const std::string data = pattern(200000), in = dir.path("in"), out = dir.path("out"), log = dir.path("trace");
    write_file(in, data);
    enum { file, pipe_full, pipe_one_byte_first } const from_all[] = {file, pipe_full, pipe_one_byte_first};
    for (const char* bs : {"bs=1", "bs=512"}) {
        for (const auto from : from_all) {
            // A first batch of one byte alone (looked at, plain) leaves the
            // batches on for the rest.
            SCOPED_TRACE(testing::Message() << bs << (from == file        ? " from a file"
                                                      : from == pipe_full ? " from a pipe"
                                                                          : " from a pipe, one byte first"));
            unlink(out.c_str());
            tool_run run;
            run.args = {bs, "of=" + out};
            int feed[2] = {-1, -1};
            if (from == file) run.args.push_back("if=" + in);
            if (from == pipe_full) run.input = data;
            if (from == pipe_one_byte_first) {
                ASSERT_EQ(pipe(feed), 0);
                run.stdin_fd = feed[0];
                run.while_running = [&](pid_t, int) {
                    // Once the byte is written out, it was a batch alone.
                    (void)!write(feed[1], data.data(), 1);
                    struct stat st{};
                    for (int i = 0; i < 10000 && (stat(out.c_str(), &st) != 0 || st.st_size < 1); ++i) usleep(1000);
                    (void)!write_all(feed[1], data.data() + 1, data.size() - 1);
                    close(feed[1]);
                };
            }
            run.wrap = traced({"strace", "-o", log, "-e", "trace=read,write,splice"});
            const tool_result t = run_tool(run);
            if (feed[0] >= 0) close(feed[0]);
            EXPECT_EQ(t.status, 0);
            EXPECT_TRUE(read_file(out) == data);
            int moves = 0;
            for (const traced_call& c : read_trace(log))
                moves += c.is("splice") || c.is("read", 0) || c.is("read", 3) || c.is("write", 3) || c.is("write", 4);
            EXPECT_LE(moves, 40) << read_file(log).substr(0, 2000);
        }
    }
}

// Batches are invisible: the same input as a regular file (read several
// blocks at a time) and through a pipe fed one block at a time (read block
// by block) gives the same bytes, messages, text and status.
TEST_F(Copying, BatchedReadsLookLikeSingleBlocks) {
    struct row {
        const char* what;
        std::size_t size;
        int bs;
        std::vector<std::string> args;
        std::size_t skipped;  // bytes that skip passes over
    } rows[] = {
        {"one-byte blocks", 3000, 1, {}, 0},
        {"512", (1 << 20) + 100, 512, {}, 0},
        {"several batches and a short last block", 3 * 327680 + 5, 4096, {}, 0},
        {"odd block size", 700001, 1000, {}, 0},
        {"skip", 1 << 20, 4096, {"skip=3"}, 3 * 4096},
        {"seek", 600000, 4096, {"seek=2"}, 0},
        {"offset", 500000, 512, {"offset=100,2000000"}, 0},
        {"two blocks a batch", (3 << 20) + 1, 400000, {}, 0},
        {"empty", 0, 4096, {}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string data = pattern(r.size), in = dir.path("in");
        write_file(in, data);
        const std::string bs = "bs=" + std::to_string(r.bs);
        struct copy {
            tool_result result;
            std::string stream, out;
        } copies[2];
        for (int piped = 0; piped < 2; ++piped) {
            fresh_mnt();
            splash_screen splash;
            const std::string out = dir.path("out");
            unlink(out.c_str());
            tool_run run;
            run.args = {bs, "of=" + out};
            bool has_offset = false;
            for (const std::string& a : r.args) {
                has_offset |= a.rfind("offset=", 0) == 0;
                if (!piped || a.rfind("skip=", 0) != 0) run.args.push_back(a);
            }
            std::thread feeder;
            const std::string fed = data.substr(r.skipped);  // skip is done by not feeding
            int feed[2] = {-1, -1};
            if (!piped) {
                run.args.push_back("if=" + in);
            } else {
                // The pipe's total is the file's, and skip is done by not feeding.
                if (!has_offset) run.args.push_back("offset=0," + std::to_string(r.size));
                ASSERT_EQ(pipe(feed), 0);
                fcntl(feed[1], F_SETPIPE_SZ, 1 << 20);
                run.stdin_fd = feed[0];
                // One block, then wait until the tool has read it, then the next.
                std::vector<std::size_t> blocks;
                for (std::size_t at = 0; at < fed.size(); at += std::size_t(r.bs))
                    blocks.push_back(std::min(fed.size() - at, std::size_t(r.bs)));
                feeder = feed_pieces(feed[1], fed, blocks, 0);
            }
            copies[piped].result = run_tool(run);
            if (piped) {
                feeder.join();
                close(feed[0]);
            }
            copies[piped].stream = splash.received();
            copies[piped].out = read_file(out);
        }
        EXPECT_EQ(copies[0].result.status, 0);
        EXPECT_EQ(copies[0].result.err, "");
        EXPECT_EQ(copies[0].result.status, copies[1].result.status);
        EXPECT_EQ(copies[0].result.err, copies[1].result.err);
        EXPECT_TRUE(copies[0].out == copies[1].out);
        EXPECT_EQ(copies[0].stream, copies[1].stream);
        EXPECT_FALSE(r.size > 100000 && copies[0].stream.empty());
    }
}

// A stream piped in moves in batches, yet looks exactly like reads of `bs`
// bytes of the same arrivals: the same bytes, messages, text and status.
TEST_F(Copying, PipedArrivalsLookLikeBlockReads) {
    const std::vector<std::size_t> singles(60, 1);
    auto with_singles = [&](std::vector<std::size_t> pieces) {
        pieces.insert(pieces.begin() + 2, singles.begin(), singles.end());
        return pieces;
    };
    struct row {
        std::size_t bs;
        std::vector<std::size_t> pieces;
    } rows[] = {
        {1, with_singles({5, 2, 100, 1000, 3, 4096})},
        {512, with_singles({512, 1024, 700, 5000, 70001, 512 * 40, 1 << 20})},
        {4096, with_singles({4096 * 10, 4095, 4097, 300000, 65536, 12345, 1 << 20})},
        {1 << 20, {1 << 20, 100, (1 << 20) - 1, 5, 1, 1 << 19}},
        {4 << 20, {1 << 20, 100, (1 << 20) - 1, 5, 1, 1 << 19}},  // a block larger than the pipe
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "bs=" << r.bs);
        fresh_mnt();
        std::size_t size = 0;
        for (std::size_t n : r.pieces) size += n;
        const std::string data = pattern(size), out = dir.path("out");
        const std::int64_t start = 1000, total = start + std::int64_t(size) + 999;
        unlink(out.c_str());
        splash_screen splash;
        int feed[2];
        ASSERT_EQ(pipe(feed), 0);
        ASSERT_GE(fcntl(feed[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);  // every piece fits at once
        std::thread feeder = feed_pieces(feed[1], data, r.pieces, 5);
        tool_run run;
        run.args = {"bs=" + std::to_string(r.bs), "of=" + out, "seek=3",
                    "offset=" + std::to_string(start) + "," + std::to_string(total)};
        run.stdin_fd = feed[0];
        run.timeout_s = 30;
        const tool_result t = run_tool(run);
        feeder.join();
        close(feed[0]);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "");
        EXPECT_TRUE(read_file(out) == std::string(3 * r.bs, '\0') + data);
        EXPECT_EQ(splash.received(), stream_for_pieces(r.pieces, r.bs, start, total));
    }
}

// Blocks larger than a batch move in several, never through the buffer:
// the bytes and the messages are those of block reads (a job of one byte
// tells every chunk), at a few moves a MiB.
TEST_F(Copying, BlocksLargerThanABatch) {
    const std::string in = dir.path("in"), out = dir.path("out"), log = dir.path("trace");
    const std::size_t size = (13 << 20) + 4321;
    const std::string data = pattern(size);
    write_file(in, data);
    struct row {
        std::size_t bs;
        int skip, seek;
    } rows[] = {
        {1 << 20, 0, 0},
        {(1 << 20) + 1, 2, 1},  // no block starts on a page
        {4 << 20, 1, 2},
        {3000000, 0, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "bs=" << r.bs);
        for (const std::int64_t total : {std::int64_t(size), std::int64_t(1)}) {
            fresh_mnt();
            unlink(out.c_str());
            splash_screen splash;
            tool_run run;
            run.args = {"if=" + in, "of=" + out, "bs=" + std::to_string(r.bs), "skip=" + std::to_string(r.skip),
                        "seek=" + std::to_string(r.seek), "offset=0," + std::to_string(total)};
            const bool traced_run = total == 1 && have("strace");
            if (traced_run) run.wrap = traced({"strace", "-o", log, "-e", "trace=read,write,splice"});
            const tool_result t = run_tool(run);
            EXPECT_EQ(t.status, 0);
            EXPECT_EQ(t.err, "");
            const std::size_t skipped = std::size_t(r.skip) * r.bs, sought = std::size_t(r.seek) * r.bs;
            EXPECT_TRUE(read_file(out) == std::string(sought, '\0') + data.substr(skipped));
            EXPECT_EQ(splash.received(), stream_for_pieces({size - skipped}, r.bs, 0, total));
            if (!traced_run) continue;
            std::size_t moves = 0;
            for (const traced_call& c : read_trace(log)) {
                moves += c.is("splice");
                EXPECT_FALSE(c.returned && c.args.size() > 1 && c.args.back() == std::to_string(r.bs))
                    << "a block read or written: " << c.line;
            }
            EXPECT_LE(moves, 3 * ((size - skipped) >> 20) + 6);  // in and out, about a MiB at a time
        }
    }
}

// A file several batches long at a block size that divides no batch, so
// that batches end inside blocks: the whole stream is that of block reads,
// for the file's own job to its 100 (a size whose last block moves the job
// on a whole step), and for a job of one byte, which tells every chunk.
TEST_F(Copying, LongFileAtAnOddBlockSize) {
    const std::size_t size = (4 << 20) + 33000, bs = 3000;
    const std::string in = dir.path("in");
    write_file(in, pattern(size));
    for (const std::int64_t total : {std::int64_t(size), std::int64_t(1)}) {
        SCOPED_TRACE(total);
        fresh_mnt();
        splash_screen splash;
        const tool_result t = run_tool({"if=" + in, "of=" + dir.path("out"), "bs=3000",
                                        "offset=0," + std::to_string(total)});
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "");
        const std::string stream = splash.received();
        EXPECT_EQ(stream, stream_for_pieces({size}, bs, 0, total));
        if (total > 1) {
            const std::vector<int> sent = percentages_in(stream);
            EXPECT_TRUE(sent.size() > 1 && sent.back() == 100);
        }
    }
}

// A producer that dies mid-stream ends the input: what it sent is copied.
TEST_F(Copying, ProducerThatDiesMidStream) {
    const std::string out = dir.path("out");
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    const pid_t producer = fork_tied();
    if (producer == 0) {
        close(feed[0]);
        const std::string data = pattern(200000);
        (void)!write(feed[1], data.data(), data.size());
        raise(SIGKILL);
    }
    close(feed[1]);
    tool_run run;
    run.args = {"of=" + out, "bs=512"};
    run.stdin_fd = feed[0];
    const tool_result t = run_tool(run);
    close(feed[0]);
    waitpid(producer, nullptr, 0);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, no_splash());
    EXPECT_TRUE(read_file(out) == pattern(200000));
}

// One counter of /proc/<pid>/io: completed write calls, bytes they wrote.
long long io_counter(pid_t pid, const std::string& name) {
    const std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
    const std::size_t at = io.find(name + ": ");
    return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + name.size() + 2);
}

// A stop and continue while a big chunk is going into a full pipe makes the
// kernel return a short write; the tool carries on and every byte arrives.
// The pipe holds exactly 64 KiB, and nothing drains it until the tool is
// continued: the write call that completes meanwhile wrote just those. The
// pipe is in packet mode, so that the block goes through the buffer and one
// write (in 4 KiB packets, which the reader takes whole).
TEST_F(Copying, ShortWriteThenContinue) {
    const std::string in = dir.path("in");
    const std::string data = pattern(1 << 20);
    write_file(in, data);
    tool_run run;
    run.args = {"if=" + in, "bs=1048576"};
    run.stdout_pipe_size = 65536;
    run.packet_pipes = true;
    long long calls = -1, bytes = -1;
    run.while_running = [&](pid_t pid, int out) {
        // Wait until the pipe is full, i.e. the tool sits inside its one write.
        for (int queued = 0, i = 0; queued < 65536 && i < 2000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ioctl(out, FIONREAD, &queued);
        }
        const long long calls_before = io_counter(pid, "syscw");
        const long long bytes_before = io_counter(pid, "wchar");
        int status = 0;
        kill(pid, SIGSTOP);
        waitpid(pid, &status, WUNTRACED);
        kill(pid, SIGCONT);
        // The short write returns, and the next write waits on the full pipe.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        calls = io_counter(pid, "syscw") - calls_before;
        bytes = io_counter(pid, "wchar") - bytes_before;
    };
    const tool_result t = run_tool(run);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bytes, 65536);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out.size(), data.size());
    EXPECT_TRUE(t.out == data);
}

// Memory checking of the real binary on a success and on failures, and on
// the way through the buffer that outputs refusing batches take, over
// several batches.
TEST_F(Copying, CleanUnderValgrind) {
    // Memcheck cannot follow a static C library's allocator: it needs the dynamic tool.
    if (tool_is_emulated() || sanitized || tool_is_static() || !have("valgrind")) {
        GTEST_SKIP() << "needs the native, dynamically linked tool and valgrind";
    }
    const std::string in = dir.path("in"), big = dir.path("big"), appended = dir.path("appended");
    write_file(in, pattern(10000));
    const std::string batches = pattern((2 << 20) + 3000);
    write_file(big, batches);
    write_file(appended, "");
    const int appending = open(appended.c_str(), O_WRONLY | O_APPEND);
    int terminal = -1, tty = -1;
    ASSERT_TRUE(open_terminal(terminal, tty, O_WRONLY));
    std::thread drain([terminal] {  // until the terminal's other side closes
        char chunk[65536];
        while (read(terminal, chunk, sizeof chunk) > 0) {}
    });
    splash_screen splash;
    struct row {
        const char* what;
        std::vector<std::string> args;
        int status;
        int out;            // standard output, when not a pipe (-1)
        std::string input;  // on a pipe
    } rows[] = {
        {"a copy", {"if=" + in, "of=" + dir.path("out"), "bs=999"}, 0, -1, ""},
        {"bs=0", {"if=" + in, "bs=0", "of=" + dir.path("out2")}, 0, -1, ""},
        {"a missing input", {"if=" + dir.path("missing")}, 255, -1, ""},
        {"offset without a total", {"offset=7"}, 0, -1, ""},
        {"a file to an appending output", {"if=" + big, "bs=512"}, 0, appending, ""},
        {"a pipe to an appending output", {"bs=3000"}, 0, appending, batches},
        {"a file to a terminal", {"if=" + big, "bs=4096"}, 0, tty, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tool_run run;
        run.args = r.args;
        run.stdout_fd = r.out;
        run.input = r.input;
        run.wrap = {"valgrind", "-q", "--vgdb=no", "--error-exitcode=99", "--leak-check=full", "--errors-for-leak-kinds=definite"};
        run.timeout_s = 60;
        const tool_result t = run_tool(run);
        EXPECT_EQ(t.status, r.status) << t.err;
    }
    close(tty);
    drain.join();
    close(terminal);
    close(appending);
    EXPECT_TRUE(read_file(appended) == batches + batches);
}

}  // namespace
