// The built quentard as a child process for the page's tests: started with
// the given flags, ready once it printed its "listening on" line, stopped
// (SIGTERM, then SIGKILL) when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"

namespace webtest {

class Daemon {
  public:
    // quentard ARGS, with an environment cleared of QUENTARD_ variables.
    explicit Daemon(const std::vector<std::string> &args);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // All it printed on standard output until it was ready.
    const std::string &banner() const { return banner_; }
    std::string log() const;  // its standard error so far
    // SIGTERM and wait; the exit status, or -1 when it had to be killed.
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    qtest::LogFile log_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string banner_;
};

}  // namespace webtest
