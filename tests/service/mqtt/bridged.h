// The whole chain for one test: a simulated controller (in this process,
// write-locked with a password), a real mosquitto broker, quentard as a
// child process publishing to it, and peers standing for Home Assistant.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker.h"
#include "child.h"
#include "peer.h"
#include "quentar_sim.h"

namespace mqtttest {

// The simulator's device ID (registers 4111-4112 hold 123456) names the
// entities; the instance name is "garage".
inline constexpr const char *kNode = "quentar_123456";
inline constexpr const char *kBase = "quentar/garage/";
inline constexpr int32_t kWritePassword = 7654321;
// How long a service just started may take to connect, sweep and say
// "online" on a machine busy with many tests at once.
inline constexpr std::chrono::seconds kStartup{20};
inline constexpr const char *kWritePasswordText = "7654321";

struct ServiceOptions {
    bool tls = true;
    bool commands = false;
    int keepalive = 5;
    std::string interval = "0.3";
    std::vector<std::string> extra;  // further flags
};

class Bridged : public ::testing::Test {
  protected:
    Bridged();
    void SetUp() override;
    void TearDown() override;

    // Starts quentard and waits for its HTTP line; the MQTT side connects
    // in the background.
    void start_service(const ServiceOptions &options = {});
    std::vector<std::string> service_args(const ServiceOptions &options) const;
    // Stops it with SIGTERM (clean) and waits.
    void stop_service();

    // A peer subscribed to `topics` over the plain listener.
    std::unique_ptr<Peer> peer(const std::vector<std::string> &topics,
                               const std::string &id = "quentar-test-peer");

    // Retained discovery configurations as a peer sees them after
    // subscribing: waits until `count` non-empty ones have come.
    std::map<std::string, nlohmann::json> configs(Peer &p, std::size_t count,
                                                  milliseconds limit = std::chrono::seconds(10));
    // The first state message from message `from` on, parsed; null if none.
    nlohmann::json next_state(Peer &p, std::size_t from = 0,
                              milliseconds limit = std::chrono::seconds(5));

    // GET path from the service's HTTP port.
    std::string http_get(const std::string &path) const;
    std::string service_log() const { return service ? service->output() : ""; }

    // `hook` is called on the simulator's thread for each request as it
    // arrives (it may queue faults for the requests after it).
    void on_request(std::function<void(const qsim::Event &)> hook);

    TempDir dir;
    Broker broker{dir};
    qsim::Simulator sim;
    std::unique_ptr<Child> service;
    int http_port = -1;
    std::string write_password_file;

  private:
    std::mutex hook_mu_;
    std::function<void(const qsim::Event &)> hook_;
};

// The requests that wrote something (function 6 or 16), password writes
// (registers 20492-20493) left out: register number and values.
std::vector<std::pair<int, std::vector<uint16_t>>> writes(const std::vector<qsim::Event> &log);

}  // namespace mqtttest
