// SPDX-License-Identifier: MIT
#include "splash_channel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tool.h"

namespace {

TEST(SplashChannel, MessageIsTextThenOneNul) {
    struct row {
        std::int32_t percent;
        std::string bytes;
    } rows[] = {
        {7, std::string("PROGRESS 7\0", 11)},
        {42, std::string("PROGRESS 42\0", 12)},
        {-5, std::string("PROGRESS -5\0", 12)},
        {100, std::string("PROGRESS 100\0", 13)},
        {INT32_MIN, std::string("PROGRESS -2147483648\0", 21)},
        {INT32_MAX, std::string("PROGRESS 2147483647\0", 20)},
    };
    for (const row& r : rows) {
        // The buffer ends a readable page: one byte written past it crashes the test.
        const guarded_bytes room(std::string(message_buffer_size, 'x'));
        auto& buffer = *reinterpret_cast<char(*)[message_buffer_size]>(room.data());
        const std::size_t length = splash::format_message(r.percent, buffer);
        EXPECT_EQ(std::string(buffer, length), r.bytes);
    }
}

TEST(SplashChannel, MessagesGoOutBackToBack) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    splash::send_message(p[1], 0, 2000);
    splash::send_message(p[1], 99, 2000);
    close(p[1]);
    char got[64];
    const ssize_t n = read(p[0], got, sizeof got);
    close(p[0]);
    EXPECT_EQ(std::string(got, std::size_t(n)), std::string("PROGRESS 0\0PROGRESS 99\0", 23));
}

// With the broken-pipe signal ignored, as the tool does: the message is lost
// and nothing is said. In a child, so this process keeps its own handling.
TEST(SplashChannel, GoneReaderDropsTheMessageQuietly) {
    EXPECT_EXIT(
        {
            int p[2];
            if (pipe(p) != 0) _exit(1);
            close(p[0]);
            signal(SIGPIPE, SIG_IGN);
            splash::send_message(p[1], 1, 2000);
            splash::send_message(p[1], 2, 2000);
            _exit(0);
        },
        testing::ExitedWithCode(0), "^$");
}

TEST(SplashChannel, OpensAFifoOnceItHasAReader) {
    scratch_dir dir;
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int fd = splash::open_fifo(fifo.c_str(), 100);
    ASSERT_GT(fd, 2);
    // Writes never block: a full FIFO is waited for as long as its reader reads.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    close(reader);
}

TEST(SplashChannel, RefusesWhatIsNotAReadFifo) {
    scratch_dir dir;
    const std::string fifo = dir.path("fifo"), file = dir.path("file"), link = dir.path("link");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write_file(file, "keep me");
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    struct row {
        std::string path;
        int error;
    } rows[] = {
        {fifo, ENXIO},               // no reader within the wait
        {file, ENODEV},              // never write progress into a file
        {link, ENODEV},
        {"/dev/null", ENODEV},
        {dir.path("missing"), ENOENT},
        {dir.path(""), EISDIR},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        errno = 0;
        EXPECT_EQ(splash::open_fifo(r.path.c_str(), 20), -1);
        EXPECT_EQ(errno, r.error);
    }
    EXPECT_EQ(read_file(file), "keep me");
}

}  // namespace
