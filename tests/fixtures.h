// SPDX-License-Identifier: MIT
// The objects a test sets up around the tool: scratch folders, tmpfs
// mounts, loop devices, pipes fed and drained, terminals, files and the
// bytes in them.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A tmpfs mounted at `dir`, made here, with `options` ("size=1m"), and
// unmounted when it goes.
class tmpfs_mount {
public:
    tmpfs_mount(const std::string& dir, const std::string& options);
    ~tmpfs_mount();
    tmpfs_mount(const tmpfs_mount&) = delete;
    tmpfs_mount& operator=(const tmpfs_mount&) = delete;
    // Empty once mounted; otherwise why not.
    const std::string& why_not() const { return why_; }

private:
    std::string dir_, why_;
};

#define ASSERT_MOUNTED(fs) ASSERT_TRUE((fs).why_not().empty()) << (fs).why_not()

// A fresh private directory for one test's files, removed with everything in it.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// A tmpfs of `tmpfs_mib` at `dir`, holding a sparse file of `device_mib`
// that a loop device serves (through the kernel's own interface: no
// losetup, as a board's busybox has another one). A device larger than its
// tmpfs accepts writes into its page cache and fails them in writeback. The
// device detaches itself at its last close, so a test killed by its timeout
// leaves none behind: our descriptor holds it until then.
class loop_device {
public:
    loop_device(const std::string& dir, std::size_t tmpfs_mib, std::size_t device_mib);
    ~loop_device();
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;

    const std::string& why_not() const { return why_; }
    const std::string& path() const { return path_; }
    // Zeros where the next run writes, on the device itself.
    void zero(std::size_t at, std::size_t size) const;
    // `bytes` at `at`, on the device itself.
    void put(std::size_t at, const std::string& bytes) const;
    // What the tool wrote that the device has not yet received goes to it:
    // we hold the device open, so the tool's close is never the last one.
    void flush() const;
    // What the device itself holds: the backing file, not its page cache.
    std::string held(std::size_t at, std::size_t size) const;

private:
    std::string dir_, backing_, path_, why_;
    std::unique_ptr<tmpfs_mount> tmpfs_;
    int dev_ = -1;
};

#define SKIP_WITHOUT(device) \
    if (!(device).why_not().empty()) GTEST_SKIP() << (device).why_not()

// Reads `fd` to its end, `size` bytes a call; returns the bytes and each call's count.
std::thread read_in_calls(int fd, std::size_t size, std::string& bytes, std::vector<std::size_t>& counts);

// A pipe downstream of the tool whose read end a thread drains, `size`
// bytes a read, as the tool writes; `bytes` and each read's count hold all
// of it once finish() has closed the write end and the reader has seen the end.
class drained_pipe {
public:
    explicit drained_pipe(std::size_t size, int flags = O_CLOEXEC);
    ~drained_pipe() { finish(); }
    drained_pipe(const drained_pipe&) = delete;
    drained_pipe& operator=(const drained_pipe&) = delete;
    int write_end() const { return ends_[1]; }
    void finish();
    std::string bytes;
    std::vector<std::size_t> counts;

private:
    int ends_[2] = {-1, -1};
    std::thread reader_;
};

// A new terminal: `master` is its other side, `slave` the terminal itself,
// opened with `flags`. False when none can be had.
bool open_terminal(int& master, int& slave, int flags);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
// Everything `fd` gives until end of file, or until nothing more is waiting.
std::string read_all(int fd);

// A monotonic clock, in milliseconds.
long long now_ms();
// Bytes at the very end of a readable page, with an unreadable page right
// after them: reading or writing one byte past them crashes the test.
class guarded_bytes {
public:
    explicit guarded_bytes(const std::string& bytes);
    ~guarded_bytes();
    guarded_bytes(const guarded_bytes&) = delete;
    guarded_bytes& operator=(const guarded_bytes&) = delete;
    char* data() const { return data_; }

private:
    char* map_ = nullptr;
    std::size_t size_ = 0;
    char* data_ = nullptr;
};

// A file of `size` bytes in which byte i is (i * 7 + i / 251) mod 256.
std::string pattern(std::size_t size);

// Writes `pieces` of `data` one after another into `fd`, each once the one
// before has been taken, so that each piece is all the tool finds when it
// reads; every `pause_every`th is followed by a pause (0: none). Closes `fd`
// at the end. A piece is taken once FIONREAD on `fd`, a pipe's write end,
// says nothing is left (the pipe's lock keeps a read from taking the next
// piece too); or, given `written_to`, once the file the tool writes holds
// all that was fed (a socket, a terminal: a read may also take a piece that
// arrives while it runs, after the one before was taken).
std::thread feed_pieces(int fd, const std::string& data, const std::vector<std::size_t>& pieces,
                        std::size_t pause_every, const std::string& written_to = {});

// Empty where this user's pipes are as the kernel makes them; otherwise why
// not: an unprivileged user whose pipes hold more pages than
// fs.pipe-user-pages-soft (its other processes, a suite beside this one)
// gets new pipes of 2 pages, and may enlarge none. The tool then falls back
// as it must, but a test that models a pipe's default capacity no longer
// holds.
std::string pipes_limited();
