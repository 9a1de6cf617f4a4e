// Runs the built quentard as a child process, and a small loopback HTTP
// client for its answers (raw sockets, so that tests can also misbehave).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "temp_dir.h"

#include "child_process.h"

namespace svctest {

struct Result {
    int status = -1;  // exit status; -1 when killed or not exited in time
    std::string out;
    std::string err;
};

// quentard ARGS with `env` added to an environment cleared of QUENTARD_*.
Result run(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
           std::chrono::milliseconds limit = std::chrono::seconds(20));

// A quentard serving HTTP on loopback until destroyed.
class Daemon {
  public:
    // Starts `quentard ARGS --http-port PORT --http-address 127.0.0.1` (port
    // 0: a free one) and waits (bounded) for its "listening on" line. ok()
    // tells whether it came.
    explicit Daemon(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                    int http_port = 0);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    pid_t pid() const { return pid_; }
    // All it printed on standard output until it was ready.
    const std::string &banner() const { return banner_; }
    std::string log() const;  // its standard error so far
    // SIGTERM, then the exit status (-1 if it had to be killed).
    int terminate(std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    qtest::LogFile log_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string banner_;
};

// quentar-sim as a child process (port 0: any free port), for the cases
// that kill or stop the controller.
class SimProcess {
  public:
    explicit SimProcess(int port = 0);
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    void kill_now();  // SIGKILL, as a controller losing power
    void freeze();    // SIGSTOP: connections stay open, nothing answers
    void thaw();      // SIGCONT

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Any program as a child with its output in a log file, killed (and reaped)
// by the destructor; it also dies with the test and after two minutes.
class Process {
  public:
    Process(const std::string &program, const std::vector<std::string> &args);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    bool ok() const { return pid_ > 0; }
    std::string log() const;

  private:
    qtest::LogFile log_;
    pid_t pid_ = -1;
};

// A free loopback port below the ephemeral range (for programs that cannot
// take port 0 and report back, and for one restarted on the port it had).
int free_port();
// Such a port held by this process until it ends (qtest::held_port()): for
// a simulator program started, killed and started again on it.
int held_port();

struct Response {
    int status = 0;  // 0: no answer
    std::string head;
    std::string body;
    double seconds = 0;  // from connect to the end of the answer
};

// GET `path` from 127.0.0.1:`port` with "Connection: close".
Response get(int port, const std::string &path,
             std::chrono::milliseconds limit = std::chrono::seconds(5));
// Sends `request` bytes as they are and reads the answer until close.
Response exchange(int port, const std::string &request,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));

// A connected loopback socket, or -1.
int connect_to(int port);

using qtest::TempDir;

// Polls `done` every 20 ms until it holds or `limit` passed.
template <typename F> bool eventually(F done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        struct timespec ts {
            0, 20 * 1000 * 1000
        };
        nanosleep(&ts, nullptr);
    }
    return true;
}

// The value of the first sample whose line starts with `series` (name and
// labels as printed), or NaN.
double metric(const std::string &text, const std::string &series);

}  // namespace svctest
