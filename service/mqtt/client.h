// The one place that talks to libmosquitto: a client that keeps itself
// connected to the broker on a network thread of its own. It connects
// (optionally over TLS, with a user name and password), leaves a last will
// with the broker, and after any loss reconnects with a pause that doubles
// from reconnect_min to reconnect_max, forever, until stop().
//
// Publishing is allowed from any thread; it only queues the message for the
// network thread. Nothing is queued while the session is down: a publish
// then fails, so that no stale backlog reaches the broker after a
// reconnect. The handlers run on the network thread and must not block.
//
// What a broker can make it hold is bounded: it speaks MQTT 5 and announces
// the largest packet it takes (a broker drops larger messages for it; one
// that speaks only 3.1.1 gets 3.1.1, without that limit), at most
// max_unsent publishes wait for the broker, and beyond them a retained
// message waits as the newest of its topic while any other is refused.
// libmosquitto itself buffers a whole incoming packet, whatever its size:
// a broker that ignores the limit can still make it hold one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace qd {

struct MqttOptions {
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string client_id = "quentard";
    std::string username;  // none: connect without one
    std::string password;  // wiped once libmosquitto has its copy
    std::string ca_file;   // set: TLS, the broker's certificate checked against it
    int keepalive_s = 60;  // libmosquitto takes 5 or more
    std::string will_topic;
    std::string will_payload;
    // The pause stays short: a restarted broker must see us back within
    // seconds however long it was away, and one attempt every 4 s is
    // nothing to a broker.
    std::chrono::milliseconds reconnect_min{500};
    std::chrono::milliseconds reconnect_max{4000};
    // An attempt that has no answer (CONNACK) by then is given up: a port
    // that accepts but never speaks MQTT must not hold the client.
    std::chrono::milliseconds connect_timeout{10000};
    // MQTT 5 Maximum Packet Size: the service takes commands of 32 bytes and
    // its own discovery configurations back, a few kilobytes each.
    uint32_t max_packet = 64 * 1024;
    // Publishes not yet written (QoS 0) or acknowledged (QoS 1); retained
    // messages beyond them wait, for at most max_waiting topics.
    int max_unsent = 256;
    std::size_t max_waiting = 1024;
    // stop() returns within this, whatever the broker does: half of it for
    // what is queued to go out, the rest for the disconnect.
    std::chrono::milliseconds stop_within{600};
};

struct MqttHandlers {
    // A session began (the broker accepted the connection): subscribe and
    // publish everything that must be there again.
    std::function<void()> connected;
    // A session ended or an attempt failed; `reason` says why.
    std::function<void(const std::string &reason)> lost;
    std::function<void(std::string_view topic, std::string_view payload, bool retained)> message;
    std::function<void(const std::string &line)> log;
};

class MqttClient {
  public:
    MqttClient(MqttOptions options, MqttHandlers handlers);
    ~MqttClient();  // stop()
    MqttClient(const MqttClient &) = delete;
    MqttClient &operator=(const MqttClient &) = delete;

    // Sets the client up and starts the network thread. False, with the
    // reason in `error`, when the options cannot work (a CA file that cannot
    // be read, a keepalive below 5 s); a broker that cannot be reached is
    // not an error: the client keeps trying.
    bool start(std::string &error);
    // Disconnects cleanly (the broker does not send the last will) after
    // what was queued before has gone out, and joins the thread; within
    // stop_within, whatever the broker does.
    void stop();

    // Queues a message; false when no session is up or it was refused (a
    // message that is not retained, while max_unsent wait for the broker).
    bool publish(const std::string &topic, std::string_view payload, bool retain, int qos = 0);
    bool subscribe(const std::string &pattern, int qos = 1);
    bool connected() const { return connected_.load(); }
    uint64_t sessions() const { return sessions_.load(); }
    // The protocol of the next attempt: 5, or 4 (3.1.1) once a broker said
    // it does not speak 5.
    int protocol() const { return protocol_.load(); }

  private:
    static void on_connect(mosquitto *mosq, void *self, int rc);
    static void on_disconnect(mosquitto *mosq, void *self, int rc);
    static void on_message(mosquitto *mosq, void *self, const mosquitto_message *msg);
    static void on_publish(mosquitto *mosq, void *self, int mid);
    bool configure(std::string &error);
    bool use_protocol(int version);
    bool send(const std::string &topic, std::string_view payload, bool retain, int qos);
    void send_waiting();
    void end_session();
    void run();
    bool tcp_connected();
    void session();
    void pause(std::chrono::milliseconds &delay);
    void log(const std::string &line) const;

    MqttOptions options_;
    MqttHandlers handlers_;
    mosquitto *mosq_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> connected_{false};
    std::atomic<uint64_t> sessions_{0};
    // Publishes not yet written (QoS 0) or acknowledged (QoS 1) in this
    // session: stop() lets them go out before it disconnects.
    std::atomic<int> unsent_{0};
    std::atomic<int> protocol_{5};
    struct Waiting {
        std::string payload;
        int qos = 0;
    };
    // Retained messages that wait for room among the unsent, the newest per
    // topic; cleared with the session. queue_mu_ also orders publish()
    // against the session's end.
    std::map<std::string, Waiting, std::less<>> waiting_;
    std::mutex queue_mu_;
    std::chrono::steady_clock::time_point stop_by_;  // set before stopping_
    bool unsupported_ = false;                       // the broker refused the protocol version
    std::string refusal_;                            // why the broker refused the last attempt
    uint64_t started_with_ = 0;                      // sessions_ when the attempt began
    std::mutex mu_;
    std::condition_variable wake_;
};

// The password from a file is wiped in place once it has been used.
void wipe(std::string &secret);

}  // namespace qd
