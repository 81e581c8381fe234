// SPDX-License-Identifier: MIT
// strace's lines as the tests read them: a string or a structure may hold
// commas, parentheses and " = ", and -f puts the process in front.
#include <gtest/gtest.h>

#include "trace.h"

namespace {

TEST(Trace, EachLineGivesItsCallDescriptorFlagsAndResult) {
    struct row {
        const char* line;
        const char* name;
        int fd;
        std::size_t args;
        const char* flag;  // one of its flags, or none
        bool returned;
        long long result;
        const char* error;
    } rows[] = {
        {"splice(0, NULL, 4, NULL, 1048576, SPLICE_F_NONBLOCK) = 65536", "splice", 0, 6, "SPLICE_F_NONBLOCK", true,
         65536, ""},
        {"write(1, \"a, b) = 3\\n\", 9) = 9", "write", 1, 3, nullptr, true, 9, ""},
        {"write(3, \"PROGRESS 1\\0\", 11) = -1 EPIPE (Broken pipe)", "write", 3, 3, nullptr, true, -1, "EPIPE"},
        {"read(0, 0x7ffd5c, 4096) = -1 EIO (Input/output error) (INJECTED)", "read", 0, 3, nullptr, true, -1, "EIO"},
        {"openat(AT_FDCWD, \"/mnt/.korvane/korvane_fifo\", O_WRONLY|O_NONBLOCK|O_CLOEXEC) = 3", "openat", -1, 3,
         "O_NONBLOCK", true, 3, ""},
        {"newfstatat(AT_FDCWD, \"/mnt/x\", {st_mode=S_IFIFO|0600, st_size=0, ...}, 0) = 0", "newfstatat", -1, 4,
         "AT_FDCWD", true, 0, ""},
        {"1234  read(0,  <unfinished ...>", "read", 0, 1, nullptr, false, -1, ""},
        {"[pid  1234] <... read resumed>\"abc\", 4096) = 3", "read", -1, 2, nullptr, true, 3, ""},
        {"fadvise64(3, 0, 1048576, POSIX_FADV_DONTNEED) = 0", "fadvise64", 3, 4, "POSIX_FADV_DONTNEED", true, 0, ""},
        {"--- SIGPIPE {si_signo=SIGPIPE, si_code=SI_USER} ---", "", -1, 0, nullptr, false, -1, ""},
        {"+++ exited with 0 +++", "", -1, 0, nullptr, false, -1, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        const std::vector<traced_call> calls = parse_trace(r.line);
        ASSERT_EQ(calls.size(), 1u);
        const traced_call& c = calls[0];
        EXPECT_EQ(c.line, r.line);
        EXPECT_EQ(c.name, r.name);
        EXPECT_EQ(c.fd, r.fd);
        EXPECT_EQ(c.args.size(), r.args);
        EXPECT_TRUE(r.flag == nullptr || c.has_flag(r.flag));
        EXPECT_FALSE(c.has_flag("NULL"));
        EXPECT_EQ(c.returned, r.returned);
        EXPECT_EQ(c.result, r.returned ? r.result : -1);
        EXPECT_EQ(c.error, r.error);
    }
}

TEST(Trace, ArgumentsAndCounts) {
    const std::vector<traced_call> calls = parse_trace(
        "sync_file_range(3, 1048576, 2097152, SYNC_FILE_RANGE_WRITE) = 0\n"
        "write(1, \"x\", 1) = 1\n"
        "splice(3, NULL, 1, NULL, 65536, 0) = 0\n"
        "write(2, \"oops\", 4) = -1 EBADF (Bad file descriptor)\n");
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].number(1), 1048576);
    EXPECT_EQ(calls[0].number(2), 2097152);
    EXPECT_EQ(calls[0].number(9), 0);
    EXPECT_TRUE(calls[1].is("write", 1));
    EXPECT_FALSE(calls[1].is("write", 2));
    long long count = 0;
    EXPECT_TRUE(calls[2].moved(count));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(calls[3].moved(count));
    EXPECT_EQ(count_calls(calls, {"write"}), 2);
    EXPECT_EQ(count_calls(calls, {"write", "splice"}), 3);
    EXPECT_EQ(count_calls(calls, {"read"}), 0);
}

}  // namespace
