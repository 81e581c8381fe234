// SPDX-License-Identifier: MIT
#include "splash.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "progress.h"
#include "tool.h"

std::string splash_failure(int error) { return "Opening Korvane communication: " + error_text(error) + "\n"; }
std::string no_splash() { return splash_failure(ENOENT); }
std::string no_reader() { return splash_failure(ENXIO); }

int open_fifo_writer(const std::string& path, int wait_ms) {
    const long long deadline = now_ms() + wait_ms;
    for (;;) {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        if (errno != ENXIO || now_ms() >= deadline) return -1;
        usleep(2000);
    }
}

std::vector<int> percentages_except(int first, int last, const std::vector<int>& never) {
    std::vector<int> kept;
    for (int p = first; p <= last; ++p)
        if (std::find(never.begin(), never.end(), p) == never.end()) kept.push_back(p);
    return kept;
}

std::string stream_of(const std::vector<int>& percentages) {
    std::string bytes;
    for (int p : percentages) bytes += "PROGRESS " + std::to_string(p) + '\0';
    return bytes;
}

std::string message_word() {
    const std::string message = stream_of({0});
    return message.substr(0, message.find(' '));
}

// A message is exactly what the tool sends for its number.
std::vector<int> percentages_in(const std::string& stream, bool* whole) {
    std::vector<int> sent;
    std::size_t at = 0;
    for (std::size_t end; (end = stream.find('\0', at)) != std::string::npos; at = end + 1) {
        const std::string message = stream.substr(at, end + 1 - at);
        int p = 0;
        if (std::sscanf(message.c_str(), "PROGRESS %d", &p) != 1 || stream_of({p}) != message) break;
        sent.push_back(p);
    }
    if (whole != nullptr) *whole = at == stream.size();
    return sent;
}

std::string stream_for_prefix(const scratch_dir& dir, const std::string& data, std::size_t bytes,
                              std::vector<std::string> args) {
    unlink(splash_path);
    splash_screen splash;
    write_file(dir.path("prefix"), data.substr(0, bytes));
    args.push_back("if=" + dir.path("prefix"));
    args.push_back("of=/dev/null");
    const tool_result t = run_tool(args);
    EXPECT_EQ(t.status, 0) << t.err;
    std::string stream = splash.received();
    splash.close_reader();
    unlink(splash_path);
    return stream;
}

namespace {

std::vector<std::int32_t> expected_percentages;
void expect_percentage(std::int32_t p) { expected_percentages.push_back(p); }

}  // namespace

std::string stream_for_pieces(const std::vector<std::size_t>& pieces, std::size_t bs, std::int64_t start,
                              std::int64_t total) {
    expected_percentages.clear();
    job_progress job(start, total, expect_percentage);
    job.begin();
    std::int64_t copied = 0;
    for (std::size_t n : pieces) {
        for (; n >= bs; n -= bs) job.chunk(copied += std::int64_t(bs));
        if (n > 0) job.chunk(copied += std::int64_t(n));
    }
    return stream_of(std::vector<int>(expected_percentages.begin(), expected_percentages.end()));
}

splash_fifo::splash_fifo() {
    mkdir(splash_dir, 0755);
    if (mkfifo(splash_path, 0600) != 0) throw std::runtime_error("mkfifo");
}

void splash_fifo::open_reader() { reader_ = open(splash_path, O_RDONLY | O_NONBLOCK); }

void splash_fifo::close_reader() {
    if (reader_ >= 0) close(reader_);
    reader_ = -1;
}

std::string splash_fifo::received() { return read_all(reader_); }

void fresh_mnt() {
    unlink(splash_path);
    rmdir(splash_dir);
}

std::string fill_splash_fifo(const std::string& message) {
    const int writer = open(splash_path, O_WRONLY | O_NONBLOCK);
    std::string sent;
    if (writer < 0) return sent;
    while (write(writer, message.data(), message.size()) == ssize_t(message.size())) sent += message;
    close(writer);
    return sent;
}

std::string fifo_with_the_splash_inode(const std::string& dir) {
    struct stat ours{}, theirs{};
    if (stat(splash_path, &ours) != 0) return {};
    for (int i = 0; theirs.st_ino < ours.st_ino && i < 100000; ++i) {
        const std::string fifo = dir + "/fifo" + std::to_string(i);
        if (mkfifo(fifo.c_str(), 0600) != 0 || stat(fifo.c_str(), &theirs) != 0) return {};
        if (theirs.st_ino == ours.st_ino) return fifo;
    }
    return {};
}
