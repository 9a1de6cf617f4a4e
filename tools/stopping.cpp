/*
 * Turns SIGINT and SIGTERM into one atomic flag and lets a blocking job be left behind once that
 * flag is set. The handler sets the flag; the main thread, while it waits for a single detached
 * worker, polls it and returns without the job. The worker may then still be busy, which is why
 * leave_now ends with _exit: it runs no destructors or exit handlers.
 */
#include "stopping.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "output.h"

namespace qtool {

namespace {

std::atomic<bool> g_stop{false};
std::atomic<int> g_signals{0};
const char *g_first_text = nullptr;
int g_notice_fd = STDERR_FILENO;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int)
{
    // fetch_add returns the count before this signal: 0 for the first, 1 or more for a later one,
    // which exits here.
    if (g_signals.fetch_add(1) >= 1)
        _exit(130);
    g_stop = true;
    if (g_first_text != nullptr) {
        const ssize_t n = write(g_notice_fd, g_first_text, std::strlen(g_first_text));
        (void)n;
    }
}

// One thread that runs the library calls, one job at a time.
class Worker {
  public:
    Worker() : thread_([this] { loop(); }) { thread_.detach(); }
    bool run(const std::function<void()> &job)
    {
        std::unique_lock<std::mutex> lock(mu_);
        // Only the address is kept, so the function must outlive the job, even after a false
        // return.
        job_ = &job;
        done_ = false;
        wake_.notify_all();
        while (!done_) {
            if (g_stop)
                return false;
            finished_.wait_for(lock, std::chrono::milliseconds(50));
        }
        return true;
    }

  private:
    void loop()
    {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            wake_.wait(lock, [this] { return job_ != nullptr; });
            const std::function<void()> *job = job_;
            lock.unlock();
            (*job)();
            lock.lock();
            // Cleared before the next wait, or the same job would run again.
            job_ = nullptr;
            done_ = true;
            finished_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    const std::function<void()> *job_ = nullptr;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

void catch_stop_signals(const char *on_first)
{
    // Set before the handlers are installed, since the handler reads both variables.
    g_first_text = on_first;
    g_notice_fd = fileno(err());
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

const std::atomic<bool> &stop_requested() { return g_stop; }

bool run_on_worker(const std::function<void()> &job)
{
    if (g_stop)
        return false;
    // Never destroyed: at exit it may still be inside the library.
    static Worker *const worker = new Worker();
    return worker->run(job);
}

void leave_now(int status)
{
    std::fflush(stdout);
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace qtool
