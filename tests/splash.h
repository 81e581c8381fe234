// SPDX-License-Identifier: MIT
// The splash screen's side: the FIFO at the fixed path (inside the tests'
// private /mnt), its reader, and what it should receive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.h"

// The percentages from `first` to `last` without those in `never`.
std::vector<int> percentages_except(int first, int last, const std::vector<int>& never);

// A 1 MiB input copied in 4 KiB chunks never sends these.
inline const std::vector<int> mebibyte_never_sent = {6,  13, 20, 27, 34, 40, 47, 54,
                                                     61, 68, 74, 81, 88, 95, 100};

inline const char* const splash_dir = "/mnt/.korvane";
inline const char* const splash_path = "/mnt/.korvane/korvane_fifo";
// The splash channel's report of a failed open with `error`; the usual two:
// no FIFO there, no reader.
std::string splash_failure(int error);
std::string no_splash();
std::string no_reader();
// The writing end of the FIFO at `path`, once something reads it; -1 when
// nothing has opened it for reading within `wait_ms`.
int open_fifo_writer(const std::string& path, int wait_ms);

// What the splash screen receives for these percentages.
std::string stream_of(const std::vector<int>& percentages);

// What every message begins with, as strace shows a message's write.
std::string message_word();

// The percentages of the messages in `stream`, in order, up to the first
// bytes that are not a whole message; `whole`, where given, says whether
// that was the stream's end.
std::vector<int> percentages_in(const std::string& stream, bool* whole = nullptr);

// What reads of `bs` bytes give for pieces that each arrive alone: a piece
// of n bytes is n / bs chunks of bs, then one of the rest; the messages are
// those the tracker sends after each of those chunks.
std::string stream_for_pieces(const std::vector<std::size_t>& pieces, std::size_t bs, std::int64_t start,
                              std::int64_t total);

// What the splash screen receives when the tool copies just the first
// `bytes` of `data` (a file in `dir`) with these operands: the messages that
// copying those bytes block by block sends, worked out by the tool itself.
std::string stream_for_prefix(const scratch_dir& dir, const std::string& data, std::size_t bytes,
                              std::vector<std::string> args);

// The splash screen's end of the FIFO at the fixed path (inside the tests'
// private /mnt). Opened non-blocking before the tool starts, so the tool finds
// a reader at once; what was sent is read afterwards.
class splash_fifo {
public:
    splash_fifo();
    ~splash_fifo() { close_reader(); }
    splash_fifo(const splash_fifo&) = delete;
    splash_fifo& operator=(const splash_fifo&) = delete;
    void open_reader();
    void close_reader();
    int reader() const { return reader_; }
    std::string received();

private:
    int reader_ = -1;
};

// The splash screen itself, reading the FIFO from before the tool starts:
// a splash_fifo whose reader is open from the start.
class splash_screen : public splash_fifo {
public:
    splash_screen() { open_reader(); }
};

// Writes `message` into the splash FIFO, which has a reader, until it is
// full, so that the tool's first message waits; returns what went in (empty
// where the FIFO could not be opened).
std::string fill_splash_fifo(const std::string& message);

// A FIFO made in `dir`, a file system other than the splash FIFO's, whose
// inode number is the splash FIFO's (inode numbers count up on each tmpfs);
// empty where none comes.
std::string fifo_with_the_splash_inode(const std::string& dir);
