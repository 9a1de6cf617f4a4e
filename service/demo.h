// `quentard --demo`: a simulated controller inside the service's own
// process, on a free loopback port, so that anyone can watch the live page
// without a controller. Its days are compressed to five minutes (the
// simulator's solar day: the sun rises, sets, and the controller resets its
// day counters at dawn), and a first start finds a week of made-up history.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qsim {
class Simulator;
}

namespace qd {

namespace history {
class Database;
}

class Demo {
  public:
    Demo();
    ~Demo();  // stops the simulator
    Demo(const Demo &) = delete;
    Demo &operator=(const Demo &) = delete;

    // Starts the simulator on 127.0.0.1 and a free port; false when it
    // could not listen.
    bool start();
    int port() const;

  private:
    std::unique_ptr<qsim::Simulator> sim_;
};

// The flags a demo runs with: the simulator on `port` as the controller
// (whatever else was given), and a 2 s poll interval, the name "demo" and
// the history in a folder of the temporary directory unless the command
// line chose otherwise. Flags are (flag, value) pairs applied in order.
void add_demo_flags(std::vector<std::pair<std::string, std::string>> &given, int port);

// Plausible history of `days` whole days of 24 hours before `now_ms`: a
// sweep each `step_ms` with every value of the status block, each day's sun
// and clouds its own, dawn at 06:00 local time, and the days' rows; one
// transaction a day, trimmed as the service would. The benchmarks make a
// year of it. False with the reason when the file refused it.
bool make_up_history(history::Database &db, int64_t now_ms, int days, int64_t step_ms,
                     std::string &reason);

// On a first start (nothing in the file yet) a week of it, so the page's
// history views show something at once. Quiet when the file cannot be
// opened: the service then says why itself.
void prefill_history(const std::string &path, int64_t now_ms);

}  // namespace qd
