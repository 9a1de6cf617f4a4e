/*
 * Hands lines from callers to a writer thread through a queue guarded by mu_. line() adds entries,
 * and run() takes them out and writes them with the mutex released, so a slow descriptor does not
 * hold up callers. finish() sets closing_ and waits for done_, which run() sets once the queue is
 * empty.
 */
#include "log_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qsim::program {

LogWriter::LogWriter(int fd, std::size_t max_lines)
    : fd_(fd), max_lines_(max_lines), writer_([this] { run(); })
{
}

LogWriter::~LogWriter()
{
    if (finish(std::chrono::milliseconds(200)))
        writer_.join();
    else
        writer_.detach();  // blocked in write(); the process ends around it
}

void LogWriter::line(std::string text)
{
    {
        std::lock_guard lock(mu_);
        if (closing_)
            return;
        // The entry being written has already left the queue and does not count. After three
        // drops, the next line that fits carries 3, and run() writes the notice ahead of it.
        if (queue_.size() >= max_lines_) {
            ++dropped_;
            return;
        }
        queue_.push_back({std::move(text), dropped_});
        dropped_ = 0;
    }
    cv_.notify_one();
}

bool LogWriter::finish(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mu_);
    closing_ = true;
    cv_.notify_all();
    return cv_.wait_for(lock, limit, [this] { return done_; });
}

bool LogWriter::write_all(const std::string &text) const
{
    std::size_t done = 0;
    // write() may take only part of the text, so the rest is offered again from `done`.
    while (done < text.size()) {
        const ssize_t n = write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void LogWriter::run()
{
    std::unique_lock lock(mu_);
    for (;;) {
        // A non-empty queue passes this wait even while closing, so lines queued before finish()
        // are still written before the thread ends.
        cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) {
            // Closing with nothing queued: the drops since the last line.
            const std::size_t dropped = dropped_;
            lock.unlock();
            if (dropped > 0) {
                char notice[80];
                std::snprintf(notice, sizeof notice, "quentar-sim: %zu log lines dropped\n",
                              dropped);
                write_all(notice);
            }
            lock.lock();
            done_ = true;
            cv_.notify_all();
            return;
        }
        Entry e = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        if (e.dropped_before > 0) {
            char notice[80];
            std::snprintf(notice, sizeof notice, "quentar-sim: %zu log lines dropped\n",
                          e.dropped_before);
            write_all(notice);
        }
        e.text += '\n';
        write_all(e.text);
        lock.lock();
    }
}

}  // namespace qsim::program
