// `quentard --demo`: a simulated controller inside the service's own
// process, on a free loopback port, so that anyone can watch the live page
// without a controller. Its readings drift like a short sunny day (a
// five-minute cycle), so the charts have something to draw.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qsim {
class Simulator;
}

namespace qd {

class Demo {
  public:
    Demo();
    ~Demo();  // stops the weather and the simulator
    Demo(const Demo &) = delete;
    Demo &operator=(const Demo &) = delete;

    // Starts the simulator on 127.0.0.1 and a free port; false when it
    // could not listen.
    bool start();
    int port() const;

  private:
    void weather();

    std::unique_ptr<qsim::Simulator> sim_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The flags a demo runs with: the simulator on `port` as the controller
// (whatever else was given), and a 2 s poll interval and the name "demo"
// unless the command line chose otherwise. Flags are (flag, value) pairs
// applied in order.
void add_demo_flags(std::vector<std::pair<std::string, std::string>> &given, int port);

}  // namespace qd
