// SPDX-License-Identifier: MIT
// The built binary, run as a script would run it: bytes out, bytes on
// standard error, exit status, and what reaches the splash FIFO.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>

#include "descriptor.h"
#include "progress.h"
#include "tool.h"

namespace {

// ---- copying ---------------------------------------------------------------

TEST_F(EndToEnd, NoOperandsCopiesStandardInputToStandardOutput) {
    const std::string data = pattern(300000);  // more than a pipe holds, both ways
    const tool_result r = run_tool({}, data);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == data);
    EXPECT_EQ(r.err, no_splash());
}

TEST_F(EndToEnd, FileCopies) {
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
TEST_F(EndToEnd, AppendingStandardOutput) {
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
TEST_F(EndToEnd, StandardOutputTurnedToAppendingMidRun) {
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
TEST_F(EndToEnd, DatagramOutputsGetOneBlockAWrite) {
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

TEST_F(EndToEnd, SkipAndSeekDoNothingOnStandardStreams) {
    const tool_result r = run_tool({"bs=1", "skip=3", "seek=5"}, "abcdef");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "abcdef");
}

TEST_F(EndToEnd, CreatedOutputHasModeFromTheUmask) {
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

TEST_F(EndToEnd, OnlyTheLastOutputIsOpened) {
    const std::string first = dir.path("first"), second = dir.path("second");
    const tool_result r = run_tool({"of=" + first, "of=" + second}, "data");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(second), "data");
    EXPECT_NE(access(first.c_str(), F_OK), 0);
}

// A named pipe cannot be positioned: skip fails there, while skip=0 copies it.
TEST_F(EndToEnd, NamedPipeInput) {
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
TEST_F(EndToEnd, PositionsBeyondFourGibibytes) {
    const off_t high = (off_t(1) << 32) + 4096;  // block 1048577 of 4096 bytes
    // A wrapped skip would copy 4 GiB of the sparse input: a small tmpfs
    // makes that a quick failure rather than a full disk.
    const std::string small = dir.path("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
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
TEST_F(EndToEnd, SmallBlocksMoveInBatches) {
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
            const std::string trace = read_file(log);
            const int moves = calls_in(trace, {"read(0,", "read(3,", "write(3,", "write(4,", "splice("});
            EXPECT_LE(moves, 40) << trace.substr(0, 2000);
        }
    }
}

// Batches are invisible: the same input as a regular file (read several
// blocks at a time) and through a pipe fed one block at a time (read block
// by block) gives the same bytes, messages, text and status.
TEST_F(EndToEnd, BatchedReadsLookLikeSingleBlocks) {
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
            SetUp();
            splash_fifo splash;
            splash.open_reader();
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
TEST_F(EndToEnd, PipedArrivalsLookLikeBlockReads) {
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
        SetUp();
        std::size_t size = 0;
        for (std::size_t n : r.pieces) size += n;
        const std::string data = pattern(size), out = dir.path("out");
        const std::int64_t start = 1000, total = start + std::int64_t(size) + 999;
        unlink(out.c_str());
        splash_fifo splash;
        splash.open_reader();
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
TEST_F(EndToEnd, BlocksLargerThanABatch) {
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
            SetUp();
            unlink(out.c_str());
            splash_fifo splash;
            splash.open_reader();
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
            const std::string trace = read_file(log);
            std::size_t moves = 0;
            for (std::size_t at = 0; (at = trace.find("\nsplice(", at)) != std::string::npos; ++at) ++moves;
            EXPECT_EQ(trace.find(", " + std::to_string(r.bs) + ") = "), std::string::npos) << "a block read or written";
            EXPECT_LE(moves, 3 * ((size - skipped) >> 20) + 6);  // in and out, about a MiB at a time
        }
    }
}

// A file several batches long at a block size that divides no batch, so
// that batches end inside blocks: the whole stream is that of block reads,
// for the file's own job to its 100 (a size whose last block moves the job
// on a whole step), and for a job of one byte, which tells every chunk.
TEST_F(EndToEnd, LongFileAtAnOddBlockSize) {
    const std::size_t size = (4 << 20) + 33000, bs = 3000;
    const std::string in = dir.path("in");
    write_file(in, pattern(size));
    for (const std::int64_t total : {std::int64_t(size), std::int64_t(1)}) {
        SCOPED_TRACE(total);
        SetUp();
        splash_fifo splash;
        splash.open_reader();
        const tool_result t = run_tool({"if=" + in, "of=" + dir.path("out"), "bs=3000",
                                        "offset=0," + std::to_string(total)});
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "");
        const std::string stream = splash.received();
        EXPECT_EQ(stream, stream_for_pieces({size}, bs, 0, total));
        if (total > 1) {
            EXPECT_TRUE(stream.size() > 14 && stream.substr(stream.size() - 13) == std::string("PROGRESS 100\0", 13));
        }
    }
}

// A producer that dies mid-stream ends the input: what it sent is copied.
TEST_F(EndToEnd, ProducerThatDiesMidStream) {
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

// ---- failures ----------------------------------------------------------------

TEST_F(EndToEnd, FailuresNameWhatFailed) {
    const std::string file = dir.path("file"), missing = dir.path("missing"), d = dir.path("");
    write_file(file, "some bytes");
    struct row {
        const char* what;
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        // The input is opened first: a missing one never leaves a new output behind.
        {"missing input", {"if=" + missing, "of=" + dir.path("never")},
         no_splash() + missing + ": " + error_text(ENOENT) + "\n"},
        {"empty input path", {"if=", "of=" + dir.path("never")}, no_splash() + error_text(ENOENT) + "\n"},
        {"directory as output", {"if=" + file, "of=" + d}, no_splash() + d + ": " + error_text(EISDIR) + "\n"},
        {"directory as input", {"if=" + d, "of=" + dir.path("o")}, no_splash() + d + ": " + error_text(EISDIR) + "\n"},
        {"full device", {"if=" + file, "of=/dev/full"}, no_splash() + "/dev/full: " + error_text(ENOSPC) + "\n"},
        {"negative seek", {"if=" + file, "of=" + dir.path("o"), "seek=-1"},
         no_splash() + dir.path("o") + ": " + error_text(EINVAL) + "\n"},
        {"negative skip", {"if=" + file, "skip=-1"}, no_splash() + file + ": " + error_text(EINVAL) + "\n"},
        {"negative bs", {"if=" + file, "bs=-1"}, "Cannot allocate memory\n"},
        {"unrecognised operand", {"of=" + dir.path("never"), "--help"}, usage},
        {"empty operand", {"bs=1", ""}, usage},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const tool_result t = run_tool(r.args);
        EXPECT_EQ(t.status, 255);
        EXPECT_EQ(t.err, r.err);
        EXPECT_EQ(t.out, "");
    }
    EXPECT_NE(access(dir.path("never").c_str(), F_OK), 0);  // no row got as far as the output
}

TEST_F(EndToEnd, FailuresOnTheStandardStreams) {
    const int full = open("/dev/full", O_WRONLY);
    const int directory = open(dir.path("").c_str(), O_RDONLY | O_DIRECTORY);
    int gone[2];
    ASSERT_EQ(pipe(gone), 0);
    close(gone[0]);  // a reader that has gone
    struct row {
        const char* what;
        int in, out;
        std::string err;
    } rows[] = {
        {"stdout is full", -1, full, "<stdout>: " + error_text(ENOSPC) + "\n"},
        {"stdin is a directory", directory, -1, "<stdin>: " + error_text(EISDIR) + "\n"},
        {"stdout reader has gone", -1, gone[1], "<stdout>: " + error_text(EPIPE) + "\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tool_run run;
        run.input = "data";
        run.stdin_fd = r.in;
        run.stdout_fd = r.out;
        const tool_result t = run_tool(run);
        EXPECT_EQ(t.status, 255);  // never killed by the broken-pipe signal
        EXPECT_EQ(t.err, no_splash() + r.err);
    }
    close(full);
    close(directory);
    close(gone[1]);
}

// The usage text going to a reader that has gone is a failed write: 255,
// never a death by the broken-pipe signal.
TEST_F(EndToEnd, UsageToAGoneReader) {
    int gone[2];
    ASSERT_EQ(pipe(gone), 0);
    close(gone[0]);
    tool_run run;
    run.args = {"--help"};
    run.stderr_fd = gone[1];
    EXPECT_EQ(run_tool(run).status, 255);
    close(gone[1]);
}

// A real short write: the file-size limit (a few KiB, whatever the shell's
// unit) cuts the only chunk part-way. What was written stays; the rest of
// the chunk is retried, and that write fails and says so. The tool ignores
// the file-size signal itself, so the limit is never a death by signal.
TEST_F(EndToEnd, WrittenChunksStayOnFailure) {
    const std::string out = dir.path("out");
    tool_run run;
    run.args = {"of=" + out, "bs=5000"};
    run.input = pattern(5000);
    run.shell_prefix = "ulimit -f 4;";
    const tool_result t = run_tool(run);
    EXPECT_EQ(t.status, 255);
    EXPECT_EQ(t.err, no_splash() + out + ": " + error_text(EFBIG) + "\n");
    const std::string kept = read_file(out);
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LT(kept.size(), 5000u);
    EXPECT_TRUE(kept == pattern(5000).substr(0, kept.size()));
}

// A write that fails late in a block tells the blocks wholly written, and
// only them: in a later piece of a block that began in a batch read back
// through the buffer (an appending output takes no batches), and in a move
// that itself completes a block earlier batches began. The file-size limit
// (in the shell's 512-byte units) stops the output at `limit` bytes.
TEST_F(EndToEnd, FailureLateInABlock) {
    const std::string in = dir.path("in"), out = dir.path("out");
    const std::string data = pattern(8 << 20);
    write_file(in, data);
    struct row {
        const char* what;
        const char* bs;
        bool appending;
        std::size_t limit;
        std::vector<int> sent;
    } rows[] = {
        {"a 4 MiB block read back, failing in its last MiB", "bs=4194304", true, 9216 * 512, {0, 50}},
        {"the failing move completes the second block", "bs=3000000", false, 12000 * 512, {0, 35, 71}},
        {"the failing move ends just short of the second block", "bs=3000000", false, 11718 * 512, {0, 35}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        write_file(out, "");
        splash_fifo splash;
        splash.open_reader();
        tool_run run;
        run.args = {"if=" + in, r.bs};
        if (r.appending) run.stdout_fd = open(out.c_str(), O_WRONLY | O_APPEND);
        else run.args.push_back("of=" + out);
        run.shell_prefix = "ulimit -f " + std::to_string(r.limit / 512) + ";";
        const tool_result t = run_tool(run);
        if (r.appending) close(run.stdout_fd);
        EXPECT_EQ(t.status, 255);
        EXPECT_EQ(t.err, (r.appending ? std::string("<stdout>") : out) + ": " + error_text(EFBIG) + "\n");
        const std::string kept = read_file(out);
        EXPECT_EQ(kept.size(), r.limit);
        EXPECT_TRUE(kept == data.substr(0, kept.size()));
        EXPECT_EQ(splash.received(), stream_of(r.sent));
    }
}

// ---- the splash channel ------------------------------------------------------

TEST_F(EndToEnd, SplashStreamWithAReader) {
    struct row {
        const char* what;
        std::size_t size, skipped;  // input bytes, and how many of them skip passes over
        std::vector<std::string> args;
        std::vector<int> sent;
        bool as_stdin = false;  // the file is standard input instead of if=
    } rows[] = {
        {"1 MiB in pages", 1048576, 0, {"bs=4096"}, percentages_except(0, 100, mebibyte_never_sent)},
        {"a file as standard input has its size", 1048576, 0, {"bs=4096"},
         percentages_except(0, 100, mebibyte_never_sent), true},
        {"offset into a bigger job", 100, 0, {"offset=50,200", "bs=4096"}, {25, 75}},
        {"input beyond the job", 150, 0, {"offset=0,100"}, {0, 150}},
        {"starting just below 53", 0, 0, {"offset=53,100"}, {52}},
        {"no total: nothing sent", 100, 0, {"offset=10,0"}, {}},
        {"skip: total is the whole input", 8192, 4096, {"bs=4096", "skip=1"}, {0, 50}},
        {"a start far past the total saturates", 0, 0, {"offset=21474836,1"}, {INT32_MAX}},
        {"the last offset wins, with no total", 100, 0, {"offset=5,50", "offset=10"}, {}},
        // Each byte a step of more than one percent: the search for the
        // next message must end at the very next chunk.
        {"a total under 100, a byte a chunk", 7, 0, {"offset=0,7", "bs=1"}, {0, 14, 28, 42, 57, 71, 85, 100}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        splash_fifo splash;
        splash.open_reader();
        const std::string in = dir.path("in");
        write_file(in, pattern(r.size));
        tool_run run;
        run.args = r.args;
        if (r.as_stdin) run.stdin_fd = open(in.c_str(), O_RDONLY);
        else run.args.push_back("if=" + in);
        const tool_result t = run_tool(run);
        if (r.as_stdin) close(run.stdin_fd);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "");  // a successful run says nothing
        EXPECT_TRUE(t.out == pattern(r.size).substr(r.skipped));
        EXPECT_EQ(splash.received(), stream_of(r.sent));
        SetUp();
    }
}

TEST_F(EndToEnd, OneByteChunksStream) {
    splash_fifo splash;
    splash.open_reader();
    const std::string in = dir.path("in");
    write_file(in, pattern(100));
    const tool_result t = run_tool({"if=" + in, "bs=1"});
    EXPECT_EQ(t.status, 0);
    const std::string got = splash.received();
    EXPECT_EQ(got.substr(0, stream_of({0, 2, 4, 5, 7, 9, 11, 13}).size()),
              stream_of({0, 2, 4, 5, 7, 9, 11, 13}));
}

// bs=0 reads nothing, so it waits for nothing: a producer that has not
// written yet (and may never) does not hold the run. (The run's own time
// limit catches a tool that waits.)
TEST_F(EndToEnd, BlockSizeZeroWaitsForNoInput) {
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    tool_run run;
    run.args = {"bs=0", "of=" + dir.path("out")};  // a file: an output that takes batches
    run.stdin_fd = feed[0];
    const tool_result t = run_tool(run);
    close(feed[0]);
    close(feed[1]);
    EXPECT_FALSE(t.timed_out);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(read_file(dir.path("out")), "");
}

TEST_F(EndToEnd, StandardInputHasNoTotal) {
    splash_fifo splash;
    splash.open_reader();
    const tool_result t = run_tool({"bs=10"}, pattern(100));
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(splash.received(), "");
}

TEST_F(EndToEnd, ReaderThatComesLateStillGetsTheStream) {
    splash_fifo splash;
    tool_run run;
    run.input = "data";
    run.args = {"offset=0,4", "bs=2"};
    run.while_running = [&](pid_t pid, int) {
        wait_for_retry_pause(pid);  // it has tried and found no reader
        splash.open_reader();
    };
    const tool_result t = run_tool(run);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(splash.received(), stream_of({0, 50, 100}));
}

// The splash screen going away mid-run loses messages, never the copy.
TEST_F(EndToEnd, ReaderThatLeavesMidRun) {
    splash_fifo splash;
    splash.open_reader();
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    const std::string data = pattern(100);
    std::thread feeder([&] {
        (void)!write(feed[1], data.data(), 10);
        pollfd p{splash.reader(), POLLIN, 0};
        poll(&p, 1, 10000);            // the start-up message has arrived
        splash.close_reader();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)!write(feed[1], data.data() + 10, 90);
        close(feed[1]);
    });
    tool_run run;
    run.args = {"offset=0,100", "bs=10"};
    run.stdin_fd = feed[0];
    const tool_result t = run_tool(run);
    feeder.join();
    close(feed[0]);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    EXPECT_TRUE(t.out == data);
}

// A splash screen that holds the FIFO open, full (earlier runs' messages),
// and reads nothing (hung, or stopped): the run waits a moment, then drops
// the messages that do not fit, whole, and copies as ever. One that reads
// slowly but steadily gets every message, and so does one that stops for
// 0.3 s now and then (a busy board's splash screen), well within the wait.
TEST_F(EndToEnd, SplashScreenThatStopsReading) {
    const std::string in = dir.path("in"), out = dir.path("out");
    const std::string data = pattern(1 << 20);
    write_file(in, data);
    const std::string earlier(std::string("PROGRESS 50\0", 12));
    enum reader_kind { reads_nothing, reads_slowly, pauses };
    for (reader_kind kind : {reads_nothing, reads_slowly, pauses}) {
        SCOPED_TRACE(kind == reads_slowly ? "a slow reader" : kind == pauses ? "a reader that pauses"
                                                                            : "a reader that reads nothing");
        SetUp();
        splash_fifo splash;
        splash.open_reader();
        const int writer = open(splash_path, O_WRONLY | O_NONBLOCK);
        ASSERT_GE(writer, 0);
        std::string before;
        while (write(writer, earlier.data(), earlier.size()) == ssize_t(earlier.size())) before += earlier;
        close(writer);
        std::string got;
        std::atomic<bool> done{false};
        std::thread reader;
        if (kind != reads_nothing) {
            reader = std::thread([&] {
                // A message's worth every 10 ms: a FIFO slot (a page) frees
                // only every 3.4 s, longer than a reader that took nothing
                // may keep the tool waiting. Or messages as fast as they
                // come, with three pauses of 0.3 s before the first slot
                // frees, while the tool waits for it.
                char chunk[12];
                for (int reads = 0; !done; ++reads) {
                    const ssize_t n = read(splash.reader(), chunk, sizeof chunk);
                    if (n > 0) got.append(chunk, std::size_t(n));
                    const bool pause = kind == pauses && (reads == 50 || reads == 150 || reads == 250);
                    if (n <= 0 && kind == pauses) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    if (kind == reads_slowly || pause)
                        std::this_thread::sleep_for(std::chrono::milliseconds(kind == pauses ? 300 : 10));
                }
            });
        }
        tool_run run;
        run.args = {"if=" + in, "of=" + out};
        run.timeout_s = 15;
        const tool_result t = run_tool(run);
        done = true;
        if (reader.joinable()) reader.join();
        got += splash.received();
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "");
        EXPECT_TRUE(read_file(out) == data);
        ASSERT_EQ(got.substr(0, before.size()), before);
        const std::string sent = got.substr(before.size());
        if (kind != reads_nothing) {
            EXPECT_EQ(sent, stream_of(percentages_except(0, 99, mebibyte_never_sent)));
        } else {
            // Whatever got in is whole messages.
            EXPECT_TRUE(sent.empty() || sent.back() == '\0') << sent.size() << " bytes";
            for (std::size_t at = 0; at < sent.size(); at = sent.find('\0', at) + 1)
                EXPECT_EQ(sent.compare(at, 9, "PROGRESS "), 0) << "at " << at;
        }
    }
}

// The splash FIFO itself as the input or the output: the channel is closed
// before the copy, so no message mixes with the data and our own write end
// never keeps the input open. The copy ends when the outside writer closes,
// and the FIFO stays as the splash screen made it.
TEST_F(EndToEnd, SplashFifoAsTheData) {
    const std::string data = pattern(3000);
    struct row {
        const char* what;
        std::vector<std::string> args;
        bool fifo_is_input, as_stream;
    } rows[] = {
        {"if=", {std::string("if=") + splash_path}, true, false},
        {"standard input", {}, true, true},
        {"of=", {std::string("of=") + splash_path}, false, false},
        {"standard output", {}, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        splash_fifo splash;  // the splash screen reads it all along
        splash.open_reader();
        const int size_before = fcntl(splash.reader(), F_GETPIPE_SZ);
        tool_run run;
        run.args = r.args;
        run.args.push_back("offset=0,100");
        // From the FIFO into a file, an output that takes batches.
        const std::string out = dir.path("out");
        unlink(out.c_str());
        if (r.fifo_is_input) run.args.push_back("of=" + out);
        run.timeout_s = 5;
        std::thread writer;
        if (r.fifo_is_input) {
            // Another process writes into the FIFO, a piece now and one later.
            const int fd = open(splash_path, O_WRONLY | O_NONBLOCK);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, data.data(), 1000), 1000);
            writer = std::thread([&, fd] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                (void)!write(fd, data.data() + 1000, 2000);
                close(fd);
            });
            if (r.as_stream) run.stdin_fd = open(splash_path, O_RDONLY | O_NONBLOCK);
        } else {
            run.input = data;
            if (r.as_stream) run.stdout_fd = open(splash_path, O_WRONLY | O_NONBLOCK);
        }
        if (run.stdin_fd >= 0) fcntl(run.stdin_fd, F_SETFL, 0);
        if (run.stdout_fd >= 0) fcntl(run.stdout_fd, F_SETFL, 0);
        const tool_result t = run_tool(run);
        if (writer.joinable()) writer.join();
        for (int fd : {run.stdin_fd, run.stdout_fd}) if (fd >= 0) close(fd);
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "");
        // All the splash screen gets is the data written into it.
        EXPECT_TRUE((r.fifo_is_input ? read_file(out) : splash.received()) == data);
        if (r.fifo_is_input) {
            EXPECT_EQ(splash.received(), "");
            EXPECT_EQ(fcntl(splash.reader(), F_GETPIPE_SZ), size_before) << "the splash screen's FIFO changed";
        }
    }
}

// A procfs file with a size (the kernel's configuration, compressed) fills
// its blocks, but its file system moves no batches: copied block by block,
// every byte and message as reads of `bs` give them.
TEST_F(EndToEnd, ProcfsInputWithASize) {
    const char* const config = "/proc/config.gz";
    if (access(config, R_OK) != 0) GTEST_SKIP() << "no " << config;
    const std::string data = read_file(config);
    splash_fifo splash;
    splash.open_reader();
    const std::string out = dir.path("out");
    const tool_result t = run_tool({std::string("if=") + config, "of=" + out, "bs=1000"});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    EXPECT_TRUE(read_file(out) == data);
    const std::string got = splash.received();
    EXPECT_EQ(got, stream_for_prefix(dir, data, data.size(), {"bs=1000"}));
}

// A procfs file of size 0 returns short reads anywhere (one of the kernel's
// own seq files returns at most a page a read): its chunks are what the
// reads return, as strace shows them, never whole blocks. Each read of
// about a page is a message of its own: the splash FIFO is made to hold
// them all.
TEST_F(EndToEnd, ProcfsInputOfSizeZeroWithAnOffset) {
    if (!have("strace")) GTEST_SKIP() << "needs strace";
    const char* const file = "/proc/kallsyms";
    if (access(file, R_OK) != 0) GTEST_SKIP() << "no " << file;
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE)), bs = 3 * page + 5;
    const std::int64_t total = std::int64_t(50 * page);
    const std::string log = dir.path("trace"), out = dir.path("out"), bs_text = std::to_string(bs);
    splash_fifo splash;
    splash.open_reader();
    (void)fcntl(splash.reader(), F_SETPIPE_SZ, 1 << 20);
    tool_run run;
    run.args = {std::string("if=") + file, "of=" + out, "bs=" + bs_text, "offset=0," + std::to_string(total)};
    run.wrap = traced({"strace", "-o", log, "-e", "trace=read"});
    run.timeout_s = 60;
    const tool_result t = run_tool(run);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    std::vector<std::size_t> reads;
    std::istringstream lines(read_file(log));
    const std::string asked = ", " + bs_text + ") = ";
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find(asked);
        if (line.rfind("read(", 0) == 0 && at != std::string::npos) {
            const std::size_t n = std::strtoul(line.c_str() + at + asked.size(), nullptr, 10);
            if (n > 0) reads.push_back(n);
        }
    }
    std::size_t size = 0;
    for (std::size_t n : reads) size += n;
    ASSERT_GT(reads.size(), 2u);
    EXPECT_EQ(read_file(out).size(), size);
    EXPECT_LT(reads[0], bs) << "a whole block: nothing to tell the reads from blocks";
    EXPECT_EQ(splash.received(), stream_for_pieces(reads, bs, 0, total));
}

// Only the splash FIFO itself is kept out of the messages. A FIFO beside it
// on its file system, and one on another file system that has its inode
// number, are inputs like any other: progress is sent.
TEST_F(EndToEnd, FifosThatAreNotTheSplashFifo) {
    const std::string data = pattern(3000), other = dir.path("other");
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", other.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    struct row {
        const char* what;
        bool elsewhere;
    } rows[] = {
        {"/mnt/data", false},
        {"another file system, the same inode number", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        splash_fifo splash;
        splash.open_reader();
        struct stat ours{};
        ASSERT_EQ(stat(splash_path, &ours), 0);
        std::string input = "/mnt/data";
        if (r.elsewhere) {
            // Inode numbers count up on each tmpfs: make FIFOs until one has the splash FIFO's.
            struct stat st{};
            for (int i = 0; st.st_ino < ours.st_ino && i < 100000; ++i) {
                input = other + "/fifo" + std::to_string(i);
                ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
                ASSERT_EQ(stat(input.c_str(), &st), 0);
            }
            if (st.st_ino != ours.st_ino) GTEST_SKIP() << "no FIFO with inode number " << ours.st_ino << " here";
            ASSERT_NE(st.st_dev, ours.st_dev);
        } else {
            ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
        }
        std::thread writer([&] {
            const int fd = open_fifo_writer(input, 10000);
            (void)!write(fd, data.data(), data.size());
            close(fd);
        });
        const tool_result t = run_tool({"if=" + input, "of=" + dir.path("out"), "offset=0,3000"});
        writer.join();
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.err, "");
        EXPECT_TRUE(read_file(dir.path("out")) == data);
        const std::string got = splash.received();
        EXPECT_EQ(got.substr(0, 11), std::string("PROGRESS 0\0", 11));
        EXPECT_EQ(got.substr(got.size() < 13 ? 0 : got.size() - 13), std::string("PROGRESS 100\0", 13));
    }
    umount2(other.c_str(), MNT_DETACH);
}

// The path is looked at before every try while the tool waits for a
// reader: a FIFO made anew there, with a reader, gets the messages.
TEST_F(EndToEnd, SplashFifoMadeAnewDuringTheWait) {
    mkdir(splash_dir, 0755);
    ASSERT_EQ(mkfifo(splash_path, 0600), 0);  // left behind, with no reader
    int reader = -1;
    tool_run run;
    run.input = "data";
    run.args = {"offset=0,4", "bs=2"};
    // Made beside it and renamed over it: the path is never empty, which the
    // tool would report at once.
    const std::string anew = std::string(splash_dir) + "/anew";
    run.while_running = [&](pid_t pid, int) {
        wait_for_retry_pause(pid);  // never before it has looked at the old one
        mkfifo(anew.c_str(), 0600);
        reader = open(anew.c_str(), O_RDONLY | O_NONBLOCK);
        rename(anew.c_str(), splash_path);
    };
    const tool_result t = run_tool(run);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.out, "data");
    char got[64];
    const ssize_t n = read(reader, got, sizeof got);
    EXPECT_EQ(std::string(got, n > 0 ? std::size_t(n) : 0), stream_of({0, 50, 100}));
    close(reader);
}

// What sits at the splash path: only a FIFO is opened, and only a FIFO
// without a reader is waited for. Anything else is reported at once and left
// as it was.
TEST_F(EndToEnd, WhatSitsAtTheSplashPath) {
    const std::string elsewhere = dir.path("fifo");
    struct row {
        const char* what;
        std::function<int()> make;  // makes it; returns a descriptor to close afterwards, or -1
        std::string err, stream;
        bool waits;  // for the whole 2 s
    } rows[] = {
        {"a FIFO with a reader",
         [] { mkfifo(splash_path, 0600); return open(splash_path, O_RDONLY | O_NONBLOCK); },
         "", stream_of({0, 50, 100}), false},
        {"a symlink to a FIFO",
         [&] {
             mkfifo(elsewhere.c_str(), 0600);
             (void)!symlink(elsewhere.c_str(), splash_path);
             return open(elsewhere.c_str(), O_RDONLY | O_NONBLOCK);
         },
         "", stream_of({0, 50, 100}), false},
        {"a FIFO without a reader", [] { mkfifo(splash_path, 0600); return -1; }, no_reader(), "", true},
        {"nothing", [] { return -1; }, no_splash(), "", false},
        {"a regular file", [] { write_file(splash_path, "not a fifo"); return -1; },
         "Opening Korvane communication: " + error_text(ENODEV) + "\n", "", false},
        {"a directory", [] { mkdir(splash_path, 0755); return -1; },
         "Opening Korvane communication: " + error_text(EISDIR) + "\n", "", false},
        {"a socket: never waited for",
         [] {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::strcpy(addr.sun_path, splash_path);
             (void)!bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
             return fd;
         },
         "Opening Korvane communication: " + error_text(ENODEV) + "\n", "", false},
        {"a symlink to a terminal device", [] { (void)!symlink("/dev/ptmx", splash_path); return -1; },
         "Opening Korvane communication: " + error_text(ENODEV) + "\n", "", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        unlink(elsewhere.c_str());
        mkdir(splash_dir, 0755);
        const int held = r.make();
        const auto began = std::chrono::steady_clock::now();
        const tool_result t = run_tool({"offset=0,4", "bs=2"}, "data");
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.out, "data");
        EXPECT_EQ(t.err, r.err);
        if (held >= 0) {
            char got[64];
            const ssize_t n = read(held, got, sizeof got);
            EXPECT_EQ(std::string(got, n > 0 ? std::size_t(n) : 0), r.stream);
            close(held);
        }
        if (r.waits) {
            EXPECT_GE(took, std::chrono::milliseconds(1500));
        } else {
            EXPECT_LT(took, std::chrono::milliseconds(1000));
        }
        struct stat st;
        if (lstat(splash_path, &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(read_file(splash_path), "not a fifo");
        }
        unlink(splash_path);
        rmdir(splash_path);
    }
    unlink(elsewhere.c_str());
}

}  // namespace
