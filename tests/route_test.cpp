// SPDX-License-Identifier: MIT
// The rules that choose how a stream is copied, on real descriptors: what
// the input and the output are decides the route, and the sizes each asks for.
#include "route.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "tool.h"

namespace {

// The descriptors of one case, closed when it ends.
class ends {
public:
    // A failed open leaves -1 in the list, so negative entries are skipped.
    ~ends() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    // Hands the descriptor back unchanged, so an open call can be wrapped in place; a failure's -1
    // passes through to the caller's checks.
    int keep(int fd) {
        fds_.push_back(fd);
        return fd;
    }
    // The write end of a new pipe, in packet mode if asked; its read end is kept too.
    int pipe_end(bool packets, bool read_end = false) {
        int p[2];
        if (pipe2(p, O_CLOEXEC | (packets ? O_DIRECT : 0)) != 0) return -1;
        keep(p[0]);
        keep(p[1]);
        return read_end ? p[0] : p[1];
    }
    // Both sockets are kept, so the peer of the returned one stays open for as long as the case
    // lasts.
    int socket_end(int type) {
        int s[2];
        if (socketpair(AF_UNIX, type, 0, s) != 0) return -1;
        keep(s[1]);
        return keep(s[0]);
    }

private:
    std::vector<int> fds_;
};

// The rows pin down a precedence: the splash flag, a block size of 0, an input that is an empty
// file, a character device or a socket, and an output that keeps message boundaries each give
// blocks. Otherwise a plain pipe as output gives spans, and a file, /dev/null or a stream socket
// gives batches.
TEST(Route, RouteFollowsWhatEachSideIs) {
    scratch_dir dir;
    const std::string file = dir.path("file"), empty = dir.path("empty");
    // Five bytes against none: size is what separates these two inputs, and it moves the same
    // pairing from batches or spans to blocks.
    write_file(file, "bytes");
    write_file(empty, "");
    enum kind { data_file, empty_file, pipe_in, zero_device, stream_socket, plain_pipe, packet_pipe, datagrams,
                null_device, regular_out };
    // Opens one side of a row and leaves its ownership with `e`; the caller must not close what it
    // gets.
    auto open_kind = [&](ends& e, kind k) {
        switch (k) {
            case data_file: return e.keep(open(file.c_str(), O_RDONLY | O_CLOEXEC));
            case empty_file: return e.keep(open(empty.c_str(), O_RDONLY | O_CLOEXEC));
            case pipe_in: return e.pipe_end(false, true);
            case zero_device: return e.keep(open("/dev/zero", O_RDONLY | O_CLOEXEC));
            case stream_socket: return e.socket_end(SOCK_STREAM);
            case plain_pipe: return e.pipe_end(false);
            case packet_pipe: return e.pipe_end(true);
            case datagrams: return e.socket_end(SOCK_DGRAM);
            case null_device: return e.keep(open("/dev/null", O_WRONLY | O_CLOEXEC));
            // The first row that needs this file creates it, and later rows reopen the same one.
            case regular_out: return e.keep(open(dir.path("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        }
        return -1;
    };
    struct row {
        const char* what;
        kind in, out;
        std::size_t bs;
        // Passed straight to choose_route: the splash rows open an ordinary pipe, and this flag
        // alone sets them apart from the plain pipe rows.
        bool from_splash;
        route way;
    } rows[] = {
        {"a file into a file", data_file, regular_out, 512, false, route::batches},
        {"a file into /dev/null", data_file, null_device, 512, false, route::batches},
        {"a file into a stream socket", data_file, stream_socket, 512, false, route::batches},
        {"a file into a datagram socket", data_file, datagrams, 512, false, route::blocks},
        {"a file into a pipe", data_file, plain_pipe, 512, false, route::spans},
        {"a file into a packet pipe", data_file, packet_pipe, 512, false, route::blocks},
        {"a pipe into a pipe", pipe_in, plain_pipe, 4096, false, route::spans},
        {"a pipe into a file", pipe_in, regular_out, 4096, false, route::batches},
        {"a pipe into a packet pipe", pipe_in, packet_pipe, 4096, false, route::blocks},
        {"the splash FIFO into a pipe", pipe_in, plain_pipe, 4096, true, route::blocks},
        {"the splash FIFO into a file", pipe_in, regular_out, 4096, true, route::blocks},
        {"blocks of 0 bytes into a pipe", data_file, plain_pipe, 0, false, route::blocks},
        {"blocks of 0 bytes into a file", data_file, regular_out, 0, false, route::blocks},
        {"a file of size 0 (procfs) into a pipe", empty_file, plain_pipe, 512, false, route::blocks},
        {"a file of size 0 into a file", empty_file, regular_out, 512, false, route::blocks},
        {"a character device into a pipe", zero_device, plain_pipe, 512, false, route::blocks},
        {"a socket into a pipe", stream_socket, plain_pipe, 512, false, route::blocks},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // One per row, so descriptors do not pile up over the table; they are closed even when an
        // ASSERT below leaves the test early.
        ends e;
        const stream in = examine(open_kind(e, r.in), "in"), out = examine(open_kind(e, r.out), "out");
        ASSERT_GE(in.fd, 0);
        ASSERT_GE(out.fd, 0);
        EXPECT_EQ(choose_route(in, out, r.bs, r.from_splash), r.way);
    }
}

TEST(Route, SizesAsked) {
    struct row {
        std::size_t bs, room;
        bool from_pipe;
        std::size_t request;
    } rows[] = {
        {512, 1 << 20, false, 1 << 20},
        {3000, 1 << 20, false, 1047000},  // 349 blocks
        {3000, 1 << 20, true, 1 << 20},          // from a pipe, all it holds
        {1 << 20, 1 << 20, false, 1 << 20},
        {(1 << 20) + 1, 1 << 20, false, 1 << 20},  // a block larger than the pipe: several batches
        {0, 1 << 20, false, 1 << 20},
        {3000, 131072, false, 129000},           // a span of blocks of 3000
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.bs << " " << r.room << (r.from_pipe ? " from a pipe" : ""));
        EXPECT_EQ(batch_request(r.bs, r.room, r.from_pipe), r.request);
    }
}

}  // namespace
