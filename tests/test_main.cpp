// The tool always tries the splash FIFO under /mnt. Every test runs in a
// private mount namespace with an empty tmpfs there, so that no test ever
// reaches the machine's real /mnt or a real splash screen.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace {

bool write_proc(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

// As root a new mount namespace is enough; otherwise a user namespace maps us to root in it.
bool enter_private_namespace() {
    if (unshare(CLONE_NEWNS) == 0) return true;
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    write_proc("/proc/self/setgroups", "deny");
    return write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

bool private_mnt() {
    return enter_private_namespace() &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!GTEST_FLAG_GET(list_tests) && !private_mnt()) {
        std::fprintf(stderr, "cannot set up a private /mnt (%s); refusing to run\n",
                     std::strerror(errno));
        return 1;
    }
    return RUN_ALL_TESTS();
}
