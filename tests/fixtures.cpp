// SPDX-License-Identifier: MIT
#include "fixtures.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <stdexcept>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// Sets up what a test runs the tool against, and feeds or drains its input and output. The classes
// acquire in the constructor and release in the destructor: scratch_dir and guarded_bytes throw
// when they cannot, while tmpfs_mount and loop_device keep the reason in why_ for the test to ask.
// A loop_device stacks a tmpfs, a backing file in it and a device over that file, and undoes them
// in reverse. feed_pieces and read_in_calls return running threads that use the caller's objects
// by reference, so those must outlive the join.
long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1'000'000;
}

scratch_dir::scratch_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/korvane-test-XXXXXX";
    // mkdtemp writes the name it chose over the X's, so it needs the string's own writable buffer.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = templ;
}

scratch_dir::~scratch_dir() {
    const std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!std::system(cmd.c_str());
}

bool open_terminal(int& master, int& slave, int flags) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    // Each step runs only if the one before worked; any failure leaves slave at -1. O_NOCTTY keeps
    // either side from becoming the test's controlling terminal.
    slave = master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0
                ? open(ptsname(master), flags | O_NOCTTY)
                : -1;
    return slave >= 0;
}

void write_file(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("open " + path);
    // A write may take only part, so the loop goes on from `done`. Empty `bytes` skips it and
    // leaves an empty file.
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("write " + path);
        done += std::size_t(n);
    }
    close(fd);
}

std::string read_all(int fd) {
    std::string bytes;
    char chunk[65536];
    // Ends on 0 and on -1 alike: a non-blocking descriptor with nothing waiting, or a failed read,
    // returns what came before it.
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) bytes.append(chunk, std::size_t(n));
    return bytes;
}

std::string read_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("open " + path);
    std::string bytes = read_all(fd);
    close(fd);
    return bytes;
}

guarded_bytes::guarded_bytes(const std::string& bytes) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    // Whole pages for the bytes plus a spare one. With pages of 4096, 5000 bytes give room 12288
    // and data_ at offset 7288, ending where the unreadable page starts; no bytes give room 4096
    // and data_ on that page itself.
    const std::size_t room = (bytes.size() + page - 1) / page * page + page;
    void* map = mmap(nullptr, room + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap");
    map_ = static_cast<char*>(map);
    size_ = room + page;
    mprotect(map_ + room, page, PROT_NONE);
    data_ = map_ + room - bytes.size();
    std::memcpy(data_, bytes.data(), bytes.size());
}

guarded_bytes::~guarded_bytes() { munmap(map_, size_); }

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    // i * 7 alone repeats every 256 bytes; i / 251 shifts it, so byte 0 is 0 and byte 256 is 1.
    // The whole repeats after 251 * 256 = 64256 bytes.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

std::thread feed_pieces(int fd, const std::string& data, const std::vector<std::size_t>& pieces,
                        std::size_t pause_every, const std::string& written_to) {
    // `data` is the one capture by reference; the rest are copies, so a temporary `written_to` is
    // fine.
    return std::thread([=, &data] {
        std::size_t at = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (write(fd, data.data() + at, pieces[i]) != ssize_t(pieces[i])) break;
            at += pieces[i];
            // Not taken within 5 s: the tool is not reading, and the rest is not sent.
            bool taken_all = false;
            for (const auto started = now_ms(); !taken_all && now_ms() - started < 5000;) {
                int queued = 0;
                struct stat st{};
                // A failing FIONREAD counts as taken, but a failing stat does not: the tool may
                // not have created its file yet.
                taken_all = written_to.empty() ? ioctl(fd, FIONREAD, &queued) != 0 || queued == 0
                                               : stat(written_to.c_str(), &st) == 0 && std::size_t(st.st_size) >= at;
                if (!taken_all) sched_yield();
            }
            if (!taken_all) break;
            // With pause_every 3 the pauses follow pieces 2, 5 and 8, counted from 0. The test for
            // 0 comes first, as i % 0 is undefined.
            if (pause_every > 0 && i % pause_every == pause_every - 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // Reached after every break too, so the reader sees the end of its input.
        close(fd);
    });
}

std::string pipes_limited() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return std::string("no pipe: ") + std::strerror(errno);
    const long page = sysconf(_SC_PAGESIZE);
    const int made = fcntl(ends[1], F_GETPIPE_SZ);
    // F_SETPIPE_SZ returns the capacity really set, or -1 when refused.
    const bool enlarged = fcntl(ends[1], F_SETPIPE_SZ, 1 << 20) >= (1 << 20);
    close(ends[0]);
    close(ends[1]);
    if (made >= 16 * page && enlarged) return {};
    const std::string limit = read_file("/proc/sys/fs/pipe-user-pages-soft");
    return "this user's pipes would pass fs.pipe-user-pages-soft (" + limit.substr(0, limit.find('\n')) +
           " pages): a new pipe holds " + std::to_string(made) + " bytes, and " + (enlarged ? "may" : "may not") +
           " be enlarged to 1 MiB";
}

tmpfs_mount::tmpfs_mount(const std::string& dir, const std::string& options) : dir_(dir) {
    // A directory that already exists is mounted over.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) why_ = "no directory " + dir + ": " + std::strerror(errno);
    else if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
        why_ = "no tmpfs at " + dir + ": " + std::strerror(errno);
}

tmpfs_mount::~tmpfs_mount() {
    // MNT_DETACH lets the unmount succeed while files in it are still open.
    if (why_.empty()) umount2(dir_.c_str(), MNT_DETACH);
}

namespace {

// A free loop device serving `backing`, and our descriptor of it; -1 when
// none can be had. Another process (a suite beside this one) may take the
// free device between the question and the attach: then it is asked again.
int attach_loop(const std::string& backing, std::string& path) {
    const int file = open(backing.c_str(), O_RDWR | O_CLOEXEC);
    if (file < 0) return -1;
    int dev = -1;
    for (int tries = 0; tries < 100 && dev < 0; ++tries) {
        const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) break;
        const int n = ioctl(control, LOOP_CTL_GET_FREE);
        close(control);
        if (n < 0) break;
        path = "/dev/loop" + std::to_string(n);
        dev = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (dev < 0) break;
        loop_config config{};
        config.fd = std::uint32_t(file);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(dev, LOOP_CONFIGURE, &config) == 0) break;
        // Kept before close(), which may change errno. Only EBUSY is tried again, up to 100 times
        // in all.
        const bool taken = errno == EBUSY;
        close(dev);
        dev = -1;
        if (!taken) break;
    }
    // An attached device holds its own reference to the file.
    close(file);
    return dev;
}

}  // namespace

loop_device::loop_device(const std::string& dir, std::size_t tmpfs_mib, std::size_t device_mib)
    : dir_(dir), backing_(dir + "/backing") {
    tmpfs_ = std::make_unique<tmpfs_mount>(dir, "size=" + std::to_string(tmpfs_mib) + "m");
    if (!tmpfs_->why_not().empty()) {
        why_ = tmpfs_->why_not();
        return;
    }
    const int fd = open(backing_.c_str(), O_WRONLY | O_CREAT, 0600);
    // ftruncate takes no tmpfs pages, so the file may be larger than the tmpfs.
    if (fd < 0 || ftruncate(fd, off_t(device_mib << 20)) != 0) why_ = "no backing file";
    if (fd >= 0) close(fd);
    if (!why_.empty()) return;
    dev_ = attach_loop(backing_, path_);
    if (dev_ < 0) why_ = "no loop device (needs root and /dev/loop-control)";
}

loop_device::~loop_device() {
    if (dev_ >= 0) close(dev_);  // the last close detaches it
    // Unmounted here, not left to the member's destructor, because rmdir fails on a mount point.
    tmpfs_.reset();
    rmdir(dir_.c_str());
}

void loop_device::zero(std::size_t at, std::size_t size) const {
    const int fd = open(backing_.c_str(), O_WRONLY);
    // The hole reads back as zeros and gives its pages back to the tmpfs; the file keeps its
    // length.
    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(at), off_t(size));
    close(fd);
}

void loop_device::put(std::size_t at, const std::string& bytes) const {
    const int fd = open(backing_.c_str(), O_WRONLY);
    (void)!pwrite(fd, bytes.data(), bytes.size(), off_t(at));
    close(fd);
}

void loop_device::flush() const { fsync(dev_); }

std::string loop_device::held(std::size_t at, std::size_t size) const {
    std::string bytes(size, '\0');
    const int fd = open(backing_.c_str(), O_RDONLY);
    const ssize_t n = pread(fd, bytes.data(), size, off_t(at));
    close(fd);
    // Shorter than `size` where the file ends first, empty when the read fails.
    bytes.resize(n > 0 ? std::size_t(n) : 0);
    return bytes;
}

std::thread read_in_calls(int fd, std::size_t size, std::string& bytes, std::vector<std::size_t>& counts) {
    return std::thread([fd, size, &bytes, &counts] {
        std::vector<char> chunk(size);
        for (ssize_t n; (n = read(fd, chunk.data(), size)) > 0;) {
            bytes.append(chunk.data(), std::size_t(n));
            counts.push_back(std::size_t(n));
        }
    });
}

drained_pipe::drained_pipe(std::size_t size, int flags) {
    // If pipe2 fails, both ends stay -1 and no thread starts, which finish() copes with.
    if (pipe2(ends_, flags) == 0) reader_ = read_in_calls(ends_[0], size, bytes, counts);
}

void drained_pipe::finish() {
    // Closed before the join: the reader ends only once no write end is open. Setting the ends to
    // -1 lets the destructor call finish() again.
    if (ends_[1] >= 0) close(ends_[1]);
    ends_[1] = -1;
    if (reader_.joinable()) reader_.join();
    if (ends_[0] >= 0) close(ends_[0]);
    ends_[0] = -1;
}
