// A broker that misbehaves, on a loopback port of its own, for the tests of
// what a broker can make the client hold: it takes one connection at a
// time, answers CONNECT (or does not), and then sends what it is told to,
// reads or does not read, acknowledges or does not. It speaks just enough
// MQTT (3.1.1 and 5) for that, on a thread of its own, and stops by itself
// after `lifetime`.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child.h"

namespace mqtttest {

class RogueBroker {
  public:
    enum class Connack {
        accept,    // in the version the client asked for
        only_311,  // a CONNECT of version 5 is refused as 3.1.1 refuses it
        never,     // CONNECT is read, nothing ever answers it
    };
    struct Behaviour {
        Connack connack = Connack::accept;
        // After CONNACK: reads what the client sends (answering SUBSCRIBE,
        // PINGREQ and QoS 1 publishes) or never reads again (until
        // start_reading()); a small receive buffer then fills at once.
        bool reads = true;
        // Sends `count` PUBLISH packets of `size` payload bytes on `topic`
        // (QoS 0, retained when `retain`), -1: as fast as the client takes
        // them, until stopped.
        std::string topic;
        std::size_t size = 0;
        int count = 0;
        bool retain = false;
        // The bytes of one payload are sent at most this fast (bytes per
        // second, 0: as fast as the socket takes them): a packet that is
        // still arriving when the test acts.
        std::size_t rate = 0;
        milliseconds lifetime{60000};
    };
    struct Published {
        std::string topic;
        std::string payload;
        bool retain = false;
        int qos = 0;
    };

    explicit RogueBroker(Behaviour behaviour);
    ~RogueBroker();
    RogueBroker(const RogueBroker &) = delete;
    RogueBroker &operator=(const RogueBroker &) = delete;

    int port() const { return port_; }
    // The CONNECT packets seen (whole, fixed header included), in order.
    std::vector<std::string> connects() const;
    // Bytes of PUBLISH payload sent to the client so far.
    std::size_t sent() const { return sent_.load(); }
    std::vector<Published> received() const;
    // From now on the broker reads (and acknowledges) what the client sends.
    void start_reading() { reads_ = true; }
    void stop();

  private:
    struct Session;
    void run();
    void serve(int fd);
    void produce(Session &s) const;
    bool connect(Session &s, const std::string &packet);
    bool take(Session &s);
    bool write(Session &s);
    bool handle(unsigned char type, const std::string &body, int version, std::string &answer);

    Behaviour behaviour_;
    int listener_ = -1;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> reads_{true};
    std::atomic<std::size_t> sent_{0};
    mutable std::mutex mu_;
    std::vector<std::string> connects_;
    std::vector<Published> received_;
    std::thread thread_;
};

// The MQTT 5 properties of a CONNECT packet as identifier -> value for the
// four-byte integer ones (Maximum Packet Size is 0x27); empty for 3.1.1.
// The protocol level is in `level`.
std::vector<std::pair<int, uint32_t>> connect_properties(const std::string &packet, int &level);

}  // namespace mqtttest
