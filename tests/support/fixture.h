// A simulated controller for each test, and the library connected to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "quentar_sim.h"
#include "quentardll.h"

namespace qtest {

// Polls `done` until it holds or `limit` has passed; the simulator sees a
// connection close a moment after the library closed it.
bool eventually(const std::function<bool()> &done,
                std::chrono::milliseconds limit = std::chrono::seconds(3));

// A loopback port on 127.0.0.1 on which nothing listens: held bound, never
// listening, until the process ends, so that no other socket takes it.
int refused_port();

// Starts a simulator on an ephemeral loopback port; it stops by itself.
qsim::Options sim_options(int device_type = 251);

// The fixture most tests use: a running simulator of a 250 TR and the
// library connected to it. Tests preset registers with sim.set(), and read
// what reached the controller with sim.requests().
class Connected : public ::testing::Test {
  protected:
    explicit Connected(qsim::Options options = sim_options()) : sim(options) {}
    void SetUp() override;
    void TearDown() override;

    // The requests since the connection was made (detection excluded).
    std::vector<qsim::Event> requests() const;
    std::string error_text() const { return GetLastQProgramError(); }

    qsim::Simulator sim;
};

// A simulator without a connected library (for connection tests).
class Simulated : public ::testing::Test {
  protected:
    explicit Simulated(qsim::Options options = sim_options()) : sim(options) {}
    void SetUp() override { ASSERT_TRUE(sim.start()); }
    void TearDown() override { DisconnectQuentar(); }

    qsim::Simulator sim;
};

}  // namespace qtest
