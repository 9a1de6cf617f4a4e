// The test's own MQTT client: mqtt_peer.py (Python's paho-mqtt from Debian)
// as a child process, subscribed where Home Assistant would be. Every
// message it gets comes back here as a JSON object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broker.h"
#include "child.h"

namespace mqtttest {

struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
    Clock::time_point time;
};

class Peer {
  public:
    // Connects to `broker` (over TLS when `tls`) with the broker's account
    // and subscribes to `topics`; check ready() afterwards.
    Peer(const Broker &broker, const std::vector<std::string> &topics, bool tls = false,
         const std::string &client_id = "quentar-test-peer");
    bool ready() const { return ready_; }
    // The broker refused the session (with the reason code, e.g. 5).
    int refused(milliseconds limit);

    void publish(const std::string &topic, const std::string &payload, bool retain = false,
                 int qos = 1);
    // A payload of arbitrary bytes.
    void publish_bytes(const std::string &topic, const std::string &bytes, int qos = 1);
    // Publishes and waits until the broker has it (QoS 1 acknowledged).
    bool publish_acked(const std::string &topic, const std::string &payload, bool retain = false,
                       milliseconds limit = std::chrono::seconds(5));

    // Messages so far, and waits on them. `from` counts messages.
    std::vector<Message> messages() const;
    std::size_t count() const { return messages().size(); }
    // The first message from `from` on whose topic is `topic` (and whose
    // payload is `payload`, unless that is null); null when none in time.
    std::unique_ptr<Message> wait(const std::string &topic, const char *payload, milliseconds limit,
                                  std::size_t from = 0);
    std::string output() const { return child_->output(); }

  private:
    std::unique_ptr<Child> child_;
    bool ready_ = false;
    int next_id_ = 1;
};

}  // namespace mqtttest
