// Log lines to a descriptor (standard error) without ever holding up the
// caller: lines wait in a bounded queue for a writer thread of their own,
// and when the queue is full they are dropped and counted. Once output
// flows again the writer says how many were dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace qsim::program {

class LogWriter {
  public:
    explicit LogWriter(int fd, std::size_t max_lines = 1024);
    ~LogWriter();  // finish(), then leaves a writer still stuck behind
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    // Queues one line (without its line end); never blocks on the output.
    void line(std::string text);
    // Waits at most `limit` for the queued lines to be written. True when
    // they were and the writer has ended.
    bool finish(std::chrono::milliseconds limit);

  private:
    struct Entry {
        std::string text;
        std::size_t dropped_before = 0;  // lines dropped just before this one
    };
    void run();
    bool write_all(const std::string &text) const;

    int fd_;
    std::size_t max_lines_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Entry> queue_;
    std::size_t dropped_ = 0;  // since the last line queued
    bool closing_ = false;
    bool done_ = false;
    std::thread writer_;
};

}  // namespace qsim::program
