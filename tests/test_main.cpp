// SPDX-License-Identifier: MIT
// The tool always tries the splash FIFO under /mnt. The tests that run it do
// so in a private mount namespace with an empty tmpfs there, so that no test
// ever reaches the machine's real /mnt or a real splash screen. Where no such
// namespace can be made, those tests are skipped; the others run anyway.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tool.h"

namespace {

std::string no_namespace_reason = "not set up yet";
std::string tool = KORVANE_DD_PATH;
std::string emulator = KORVANE_EMULATOR;
int scale = 1;

bool write_proc(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

// A new mount namespace is enough where we may make one (root); otherwise a
// user namespace maps us to root in it. The ids come from the kernel itself:
// under fakeroot getuid() says 0, and a map of the wrong id is refused.
bool enter_private_namespace() {
    if (unshare(CLONE_NEWNS) == 0) return true;
    const long uid = syscall(SYS_getuid);
    const long gid = syscall(SYS_getgid);
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    write_proc("/proc/self/setgroups", "deny");
    return write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

bool private_mnt() {
    if (!enter_private_namespace()) {
        no_namespace_reason = std::string("no private mount namespace: ") + std::strerror(errno);
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755") != 0) {
        no_namespace_reason = std::string("no private /mnt: ") + std::strerror(errno);
        return false;
    }
    no_namespace_reason.clear();
    return true;
}

}  // namespace

const std::string& private_mnt_missing() { return no_namespace_reason; }
const std::string& tool_path() { return tool; }
const std::string& tool_emulator() { return emulator; }
int timeout_scale() { return scale; }

int main(int argc, char** argv) {
    // A preloaded library changes what the tests see, and a tool started
    // from here would inherit it: fakeroot's remembers the modes of files
    // that earlier tests made, by inode, and tmpfs mounts reuse both device
    // and inode numbers. The suite runs as itself, preloads or not.
    if (std::getenv("LD_PRELOAD") != nullptr) {
        unsetenv("LD_PRELOAD");
        execv("/proc/self/exe", argv);
    }
    testing::InitGoogleTest(&argc, argv);
    // --korvane-dd=PATH: the tool to test, where it is not the one built beside
    // us; --emulator=COMMAND: what runs it (another CPU's tool, under qemu-user);
    // --timeout-scale=N: how much longer a run may take on a slow machine.
    static constexpr char tool_flag[] = "--korvane-dd=", emulator_flag[] = "--emulator=",
                          scale_flag[] = "--timeout-scale=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], tool_flag, sizeof tool_flag - 1) == 0) tool = argv[i] + sizeof tool_flag - 1;
        if (std::strncmp(argv[i], emulator_flag, sizeof emulator_flag - 1) == 0)
            emulator = argv[i] + sizeof emulator_flag - 1;
        if (std::strncmp(argv[i], scale_flag, sizeof scale_flag - 1) == 0)
            scale = std::max(1, std::atoi(argv[i] + sizeof scale_flag - 1));
    }
    if (!GTEST_FLAG_GET(list_tests)) private_mnt();
    return RUN_ALL_TESTS();
}
