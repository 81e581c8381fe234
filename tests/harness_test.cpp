// SPDX-License-Identifier: MIT
// The harness itself: a test killed by its timeout leaves no process and
// no loop device behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/loop.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool.h"

namespace {

class Harness : public EndToEnd {};

// A test killed at any moment (a hang past CTest's timeout) takes the tools
// it started with it, under strace too, which would otherwise let its tracee
// go on alone. The stand-in test here runs a tool that waits for input that
// never comes, and is killed while the tool runs.
TEST_F(Harness, KilledTestLeavesNothingRunning) {
    for (const bool wrapped : {false, true}) {
        if (wrapped && !have("strace")) GTEST_SKIP() << "needs strace";
        SCOPED_TRACE(wrapped ? "under strace" : "alone");
        int told[2], feed[2];
        ASSERT_EQ(pipe(told), 0);
        ASSERT_EQ(pipe(feed), 0);
    const pid_t test = fork_tied();
        if (test == 0) {
            close(told[0]);
            tool_run run;
            run.stdin_fd = feed[0];
            run.args = {"of=/dev/null"};
            if (wrapped) run.wrap = traced({"strace", "-o", "/dev/null"});
            run.while_running = [&](pid_t pid, int) {
                // The tool, or strace's child once it runs the tool (strace
                // starts others of its own first, to try the kernel's tracing;
                // setpriv may come between).
                pid_t tool = wrapped ? 0 : pid;
                auto read_proc = [](const std::string& path) {
                    try {
                        return read_file("/proc/" + path);
                    } catch (const std::exception&) {
                        return std::string();  // gone meanwhile
                    }
                };
                const std::string children = std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
                for (int i = 0; tool == 0 && i < 10000; ++i, usleep(1000)) {
                    std::istringstream pids(read_proc(children));
                    for (pid_t child; tool == 0 && pids >> child;) {
                        const std::string argv = read_proc(std::to_string(child) + "/cmdline");
                        const bool started = argv.rfind("strace", 0) != 0 && argv.rfind("setpriv", 0) != 0;
                        if (started && argv.find(tool_path()) != std::string::npos) tool = child;
                    }
                }
                (void)!write(told[1], &tool, sizeof tool);
                pause();
            };
            run_tool(run);
            _exit(0);
        }
        close(told[1]);
        close(feed[0]);
        pid_t tool = 0;
        const bool got = read(told[0], &tool, sizeof tool) == ssize_t(sizeof tool) && tool > 0;
        close(told[0]);
        kill(test, SIGKILL);
        waitpid(test, nullptr, 0);
        ASSERT_TRUE(got);
        // Gone at once where it dies with the test, never where it does not.
        char state = process_state(tool);
        for (int i = 0; i < 10000 && state != '?' && state != 'Z'; ++i) {
            usleep(1000);
            state = process_state(tool);
        }
        EXPECT_TRUE(state == '?' || state == 'Z') << "tool " << tool << " still running: " << state;
        if (state != '?' && state != 'Z') kill(tool, SIGKILL);
        close(feed[1]);
    }
}

// A test killed while it holds a device (by its timeout, say) leaves none
// attached: the device goes at its last close, which the kill makes.
TEST_F(Harness, KilledHolderLeavesNoDevice) {
    int told[2];
    ASSERT_EQ(pipe(told), 0);
    const pid_t holder = fork_tied();
    if (holder == 0) {
        close(told[0]);
        loop_device dev(dir.path("dev"), 8, 4);
        const std::string path = dev.why_not().empty() ? dev.path() : "";
        (void)!write(told[1], path.data(), path.size());
        close(told[1]);
        pause();
        _exit(0);
    }
    close(told[1]);
    char got[64];
    const ssize_t n = read(told[0], got, sizeof got);
    close(told[0]);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    const std::string path(got, n > 0 ? std::size_t(n) : 0);
    umount2(dir.path("dev").c_str(), MNT_DETACH);
    if (path.empty()) GTEST_SKIP() << "no loop device (needs root and /dev/loop-control)";
    loop_info64 info{};
    int answer = 0;
    for (int i = 0; i < 200; ++i) {  // the kernel lets go of it a moment after the close
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        answer = fd < 0 ? errno : ioctl(fd, LOOP_GET_STATUS64, &info) == 0 ? 0 : errno;
        if (fd >= 0) close(fd);
        if (answer != 0) break;
        usleep(10000);
    }
    EXPECT_EQ(answer, ENXIO) << path << " is still attached to " << info.lo_file_name;
}

}  // namespace
