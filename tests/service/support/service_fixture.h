// A simulated controller in this process and quentard watching it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "quentar_sim.h"
#include "service_child.h"

namespace svctest {

// The simulator runs before each test body, but quentard does not: a test calls start_service()
// first, since metrics(), up() and wait_up() use `service` unchecked.
class Watched : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(sim.start()); }

    // Starts quentard on the simulator with short intervals and `extra` flags.
    void start_service(const std::vector<std::string> &extra = {})
    {
        // A sweep every 0.2 s and reconnects after 0.1 to 0.4 s leave room for many attempts
        // within wait_up()'s five seconds.
        std::vector<std::string> args{"--controller-host",
                                      "127.0.0.1",
                                      "--controller-port",
                                      std::to_string(sim.port()),
                                      "--controller-name",
                                      "bench",
                                      "--poll-interval",
                                      "0.2",
                                      "--controller-reconnect-min",
                                      "0.1",
                                      "--controller-reconnect-max",
                                      "0.4"};
        args.insert(args.end(), extra.begin(), extra.end());
        service = std::make_unique<Daemon>(args);
        // A failure here returns from start_service() only, not from the test that called it.
        ASSERT_TRUE(service->ok()) << service->log();
    }

    std::string metrics() const { return get(service->port(), "/metrics").body; }
    // The label repeats the --controller-name given above. No answer gives NaN, which equals no
    // value, so wait_up() keeps asking.
    double up() const { return metric(metrics(), "quentar_up{instance=\"bench\"}"); }
    bool wait_up(double value, std::chrono::milliseconds limit = std::chrono::seconds(5)) const
    {
        return eventually([&] { return up() == value; }, limit);
    }

    qsim::Simulator sim{qtest::sim_options()};
    // Declared after `sim` and so destroyed first: quentard is gone before its controller.
    std::unique_ptr<Daemon> service;
};

}  // namespace svctest
