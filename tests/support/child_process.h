// Programs run as child processes by the tests: started with their standard
// streams on pipes (or a pseudo-terminal), read with bounded waits, and
// always reaped, killed when they do not end in time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qtest {

using Clock = std::chrono::steady_clock;

enum class Input {
    null,     // /dev/null
    pipe,     // a pipe; its write end in Spawned::in
    inherit,  // the test's own
    closed,   // no descriptor 0 at all
};

struct SpawnOptions {
    // Variables whose "NAME=value" text starts with one of these are left
    // out of the test's environment; `env` ("NAME=value") is added.
    std::vector<std::string> drop_env;
    std::vector<std::string> env;
    Input input = Input::null;
    // Where standard output and error go; -1: a new pipe, read end in
    // Spawned::out and Spawned::err. The caller keeps its descriptor.
    int out_fd = -1;
    int err_fd = -1;
    // All three standard streams on a pseudo-terminal, whose master side
    // comes back in Spawned::out.
    bool terminal = false;
    // SIGKILL when the test's thread that started it goes.
    bool die_with_test = false;
    // SIGALRM after so many seconds (0: none); a safety net for programs
    // that leave SIGALRM at its default.
    unsigned alarm_seconds = 0;
};

struct Spawned {
    pid_t pid = -1;  // -1: it could not be started
    int in = -1;
    int out = -1;
    int err = -1;
};

// Runs argv[0] (found on PATH unless it holds a slash) with the arguments
// after it. Descriptors other than the standard three are not inherited.
Spawned spawn(const std::vector<std::string> &argv, const SpawnOptions &options = {});

// Milliseconds until `end`, at least 0.
int left_ms(Clock::time_point end);

// Waits for `pid` to end, killing it (SIGKILL) once `end` has passed. Its
// exit status, or -1 when it was killed or ended by a signal.
int reap(pid_t pid, Clock::time_point end);
// Sends `signal` (SIGCONT first, in case it was stopped), then reaps it
// within `limit`.
int stop(pid_t pid, int signal, std::chrono::milliseconds limit);

// Waits at most `wait` for `fd` and appends one read: 1 when something
// came, 0 when nothing came in time, -1 at its end.
int read_some(int fd, std::string &into, std::chrono::milliseconds wait);
// Appends what `fd` gives until `done(into)` holds, its end, `end`, or
// `most` bytes. Whether `done` held.
bool read_until(int fd, std::string &into, Clock::time_point end,
                const std::function<bool(const std::string &)> &done, std::size_t most = 1u << 20);
// One line without its newline, read a byte at a time so that what follows
// stays in the pipe; at most `most` bytes.
std::string read_line(int fd, std::chrono::milliseconds limit, std::size_t most = 256);
// Everything until the end of `fd`, within `limit`.
std::string read_all(int fd, std::chrono::milliseconds limit);

// Writes all of `text` to a child's pipe, going on after interrupted and
// partial writes; false once the reader is gone.
bool write_all(int fd, std::string_view text);

// Reads standard output and error until both end or `end` passes, then
// closes both. `on_output` is called whenever more output arrived, with all
// of it so far. False when time ran out.
bool pump(int out, int err, Clock::time_point end, std::string &out_text, std::string &err_text,
          const std::function<void(const std::string &)> &on_output = {});

// A temporary file under /tmp for a child's output, removed by the
// destructor. `name` ends in XXXXXX.
class LogFile {
  public:
    explicit LogFile(const std::string &name);
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    bool ok() const { return !path_.empty(); }
    // Open for writing until close_fd(); hand it to the child as out_fd/err_fd.
    int fd() const { return fd_; }
    void close_fd();
    std::string text() const;

  private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace qtest
