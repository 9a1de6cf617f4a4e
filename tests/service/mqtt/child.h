// A long-running child process for the MQTT tests (broker, service, the
// Python peer): its output is gathered line by line on a thread, every wait
// on it is bounded, and it dies with the test process (parent-death signal)
// or in the destructor, whatever happens to the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace mqtttest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Line {
    std::string text;
    bool err = false;  // from standard error
    Clock::time_point time;
};

class Child {
  public:
    // argv[0] is a path; `env` is added to the test's own environment.
    Child(std::vector<std::string> argv, std::vector<std::string> env = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // Waits for the exit; the status, or -1 when it still runs after `limit`
    // (it is then left running), 128 + signal when a signal ended it.
    int wait(milliseconds limit);
    bool exited();
    // Kills it (SIGKILL) unless it has exited already, and reaps it.
    void kill_now();

    // Writes one line to its standard input.
    bool send(const std::string &line);

    // The first line from `from` on (an index into lines()) that `match`
    // accepts; waits up to `limit`. Returns its index, or -1.
    int wait_for(const std::function<bool(const Line &)> &match, milliseconds limit,
                 std::size_t from = 0);
    int wait_for_text(const std::string &text, milliseconds limit, std::size_t from = 0);
    std::vector<Line> lines() const;
    std::size_t line_count() const;
    std::string output() const;  // every line so far, for failure messages
    // Waits until both output pipes have been closed (the child and anything
    // it started are gone).
    bool drained(milliseconds limit);

  private:
    void gather(int out_fd, int err_fd);
    void add(std::string &pending, const char *data, std::size_t n, bool err);

    pid_t pid_ = -1;
    int status_ = -1;
    int in_fd_ = -1;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Line> lines_;
    bool closed_ = false;  // both pipes at their end
    std::thread reader_;
};

using qtest::TempDir;

// Polls `done` every 10 ms until it holds (true) or `limit` has passed.
bool eventually(const std::function<bool()> &done, milliseconds limit = std::chrono::seconds(5));

// Runs a short command to its end (bounded); its exit status and output.
int run(const std::vector<std::string> &argv, std::string *output = nullptr,
        milliseconds limit = std::chrono::seconds(20));

}  // namespace mqtttest
