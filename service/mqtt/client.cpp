#include "mqtt/client.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "mqtt/library.h"

#include <mqtt_protocol.h>

namespace qd {

namespace {

constexpr int kLoopTimeoutMs = 1000;
constexpr int kMinKeepalive = 5;  // libmosquitto refuses less
constexpr int kVerifyPeer = 1;    // SSL_VERIFY_PEER
constexpr int kInvalidPort = -1;  // see use_protocol()

std::string error_text(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    return mosq::lib().mosquitto_strerror(rc);
}

std::string seconds_text(std::chrono::milliseconds d)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(d.count()) / 1000.0);
    return text;
}

}  // namespace

void wipe(std::string &secret)
{
    if (!secret.empty())
        explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

MqttClient::MqttClient(MqttOptions options, MqttHandlers handlers)
    : options_(std::move(options)), handlers_(std::move(handlers))
{
}

MqttClient::~MqttClient()
{
    stop();
    if (mosq_ != nullptr)
        mosq::lib().mosquitto_destroy(mosq_);
    wipe(options_.password);
}

void MqttClient::log(const std::string &line) const
{
    if (handlers_.log)
        handlers_.log(line);
}

bool MqttClient::configure(std::string &error)
{
    if (options_.keepalive_s < kMinKeepalive || options_.keepalive_s > 65535) {
        error = "keepalive must be 5-65535 seconds";
        return false;
    }
    mosq_ = mosq::lib().mosquitto_new(options_.client_id.c_str(), true, this);
    if (mosq_ == nullptr) {
        error = "cannot create an MQTT client: " + std::string(std::strerror(errno));
        return false;
    }
    mosq::lib().mosquitto_threaded_set(mosq_, true);
    if (!use_protocol(MQTT_PROTOCOL_V5)) {
        error = "cannot set up MQTT 5";
        return false;
    }
    // No limit on messages awaiting their acknowledgement: every publish
    // goes straight into the packet queue, ahead of a later disconnect.
    mosq::lib().mosquitto_max_inflight_messages_set(mosq_, 0);
    mosq::lib().mosquitto_connect_callback_set(mosq_, &MqttClient::on_connect);
    mosq::lib().mosquitto_disconnect_callback_set(mosq_, &MqttClient::on_disconnect);
    mosq::lib().mosquitto_message_callback_set(mosq_, &MqttClient::on_message);
    mosq::lib().mosquitto_publish_callback_set(mosq_, &MqttClient::on_publish);
    if (!options_.username.empty()) {
        const int rc = mosq::lib().mosquitto_username_pw_set(
            mosq_, options_.username.c_str(),
            options_.password.empty() ? nullptr : options_.password.c_str());
        wipe(options_.password);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "user name refused: " + error_text(rc);
            return false;
        }
    }
    if (!options_.ca_file.empty()) {
        if (!std::ifstream(options_.ca_file)) {
            error = "cannot read the CA file " + options_.ca_file;
            return false;
        }
        int rc = mosq::lib().mosquitto_tls_set(mosq_, options_.ca_file.c_str(), nullptr, nullptr,
                                               nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosq::lib().mosquitto_tls_opts_set(mosq_, kVerifyPeer, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "TLS set-up failed: " + error_text(rc);
            return false;
        }
    }
    if (!options_.will_topic.empty()) {
        const int rc = mosq::lib().mosquitto_will_set(
            mosq_, options_.will_topic.c_str(), static_cast<int>(options_.will_payload.size()),
            options_.will_payload.data(), 1, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "last will refused: " + error_text(rc);
            return false;
        }
    }
    return true;
}

// Version 5 announces the largest packet taken. libmosquitto keeps the
// CONNECT properties given to mosquitto_connect_bind_v5() for every later
// connect, but has no asynchronous form of that call: they are handed over
// by one it refuses (an invalid port) before it connects. For 3.1.1 the
// same call clears them, as 3.1.1 has no properties.
bool MqttClient::use_protocol(int version)
{
    const mosq::Library &l = mosq::lib();
    if (l.mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, version) != MOSQ_ERR_SUCCESS)
        return false;
    mosquitto_property *properties = nullptr;
    if (version == MQTT_PROTOCOL_V5 &&
        l.mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                       options_.max_packet) != MOSQ_ERR_SUCCESS)
        return false;
    const int rc = l.mosquitto_connect_bind_v5(mosq_, options_.host.c_str(), kInvalidPort,
                                               options_.keepalive_s, nullptr, properties);
    l.mosquitto_property_free_all(&properties);
    protocol_ = version;
    return rc == MOSQ_ERR_INVAL;
}

bool MqttClient::start(std::string &error)
{
    if (!mosq::load(error))
        return false;
    if (thread_.joinable())
        return true;
    if (mosq_ == nullptr && !configure(error))
        return false;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void MqttClient::stop()
{
    if (!thread_.joinable())
        return;
    const auto began = std::chrono::steady_clock::now();
    // A disconnect queued behind publishes still in flight makes the broker
    // drop the connection as broken (and send the last will): wait for them,
    // but not for a broker that does not read.
    const auto queued_by = began + options_.stop_within / 2;
    auto queued = [this] {
        std::lock_guard lock(queue_mu_);
        return unsent_ > 0 || !waiting_.empty();
    };
    while (connected_ && queued() && std::chrono::steady_clock::now() < queued_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::lock_guard lock(mu_);
        stop_by_ = began + options_.stop_within;
        stopping_ = true;
    }
    wake_.notify_all();
    mosq::lib().mosquitto_disconnect(mosq_);
    thread_.join();
    connected_ = false;
}

bool MqttClient::publish(const std::string &topic, std::string_view payload, bool retain, int qos)
{
    if (payload.size() > static_cast<std::size_t>(INT32_MAX))
        return false;
    std::lock_guard lock(queue_mu_);
    if (!connected_)
        return false;
    const auto held = waiting_.find(topic);
    if (held == waiting_.end() && unsent_ < options_.max_unsent)
        return send(topic, payload, retain, qos);
    // A broker that does not keep up gets the newest of each retained topic
    // once it does; the answers meanwhile are lost.
    if (!retain || (held == waiting_.end() && waiting_.size() >= options_.max_waiting))
        return false;
    Waiting &w = waiting_[topic];
    w.payload.assign(payload);
    w.qos = qos;
    return true;
}

// With queue_mu_ held.
bool MqttClient::send(const std::string &topic, std::string_view payload, bool retain, int qos)
{
    ++unsent_;
    const int rc = mosq::lib().mosquitto_publish(mosq_, nullptr, topic.c_str(),
                                                 static_cast<int>(payload.size()), payload.data(),
                                                 qos, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        --unsent_;
    return rc == MOSQ_ERR_SUCCESS;
}

// Network thread: what waits goes out as the unsent leave room.
void MqttClient::send_waiting()
{
    std::lock_guard lock(queue_mu_);
    while (connected_ && !waiting_.empty() && unsent_ < options_.max_unsent) {
        auto node = waiting_.extract(waiting_.begin());
        send(node.key(), node.mapped().payload, true, node.mapped().qos);
    }
}

// Network thread, when an attempt or a session is over.
void MqttClient::end_session()
{
    std::lock_guard lock(queue_mu_);
    connected_ = false;
    waiting_.clear();
}

bool MqttClient::subscribe(const std::string &pattern, int qos)
{
    return connected_ && mosq::lib().mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), qos) ==
                             MOSQ_ERR_SUCCESS;
}

void MqttClient::on_connect(mosquitto * /*mosq*/, void *self, int rc)
{
    auto *me = static_cast<MqttClient *>(self);
    if (rc != 0) {
        // MQTT 5 reason codes are 128 and above, 3.1.1's return codes 1-5.
        me->refusal_ =
            std::string("refused: ") + (rc >= 128 ? mosq::lib().mosquitto_reason_string(rc)
                                                  : mosq::lib().mosquitto_connack_string(rc));
        me->unsupported_ = rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION;
        return;
    }
    me->refusal_.clear();
    me->unsent_ = 0;
    me->connected_ = true;
    ++me->sessions_;
    if (me->handlers_.connected)
        me->handlers_.connected();
}

void MqttClient::on_disconnect(mosquitto * /*mosq*/, void *self, int /*rc*/)
{
    static_cast<MqttClient *>(self)->connected_ = false;
}

void MqttClient::on_publish(mosquitto * /*mosq*/, void *self, int /*mid*/)
{
    --static_cast<MqttClient *>(self)->unsent_;
}

void MqttClient::on_message(mosquitto * /*mosq*/, void *self, const mosquitto_message *msg)
{
    auto *me = static_cast<MqttClient *>(self);
    if (!me->handlers_.message || msg->topic == nullptr)
        return;
    const std::string_view payload(static_cast<const char *>(msg->payload),
                                   msg->payload != nullptr ? msg->payloadlen : 0);
    me->handlers_.message(msg->topic, payload, msg->retain);
}

// Waits for the TCP connection of an attempt. libmosquitto 2.0 with TLS
// does not notice a refused connection: its loop then spins on the dead
// socket. So the attempt goes on only once the socket has a peer.
bool MqttClient::tcp_connected()
{
    const int fd = mosq::lib().mosquitto_socket(mosq_);
    if (fd < 0) {
        refusal_ = "cannot connect";
        return false;
    }
    const auto give_up = std::chrono::steady_clock::now() + options_.connect_timeout;
    while (!stopping_) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 100) > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            sockaddr_storage peer{};
            socklen_t peer_len = sizeof peer;
            if (err == 0 && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) == 0)
                return true;
            refusal_ = err != 0 ? std::strerror(err) : "connection refused";
            return false;
        }
        if (std::chrono::steady_clock::now() > give_up) {
            refusal_ = "no answer within " + seconds_text(options_.connect_timeout);
            return false;
        }
    }
    return false;
}

// Runs the network loop for one connection attempt until it ends.
void MqttClient::session()
{
    const auto give_up = std::chrono::steady_clock::now() + options_.connect_timeout;
    while (!stopping_) {
        const int rc = mosq::lib().mosquitto_loop(mosq_, kLoopTimeoutMs, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            if (refusal_.empty())
                refusal_ = error_text(rc);
            return;
        }
        send_waiting();
        if (!connected_ && sessions_ == started_with_ &&
            std::chrono::steady_clock::now() > give_up) {
            refusal_ = "no answer within " + seconds_text(options_.connect_timeout);
            return;
        }
    }
    // Let the disconnect go out, behind what stop() waited for.
    const auto by = stop_by_;
    while (mosq::lib().mosquitto_socket(mosq_) >= 0 && std::chrono::steady_clock::now() < by)
        if (mosq::lib().mosquitto_loop(mosq_, 50, 1) != MOSQ_ERR_SUCCESS)
            break;
}

void MqttClient::pause(std::chrono::milliseconds &delay)
{
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, delay, [this] { return stopping_.load(); });
    delay = std::min(delay * 2, options_.reconnect_max);
}

void MqttClient::run()
{
    const std::string broker = options_.host + ":" + std::to_string(options_.port);
    auto delay = options_.reconnect_min;
    // The same reason with the same pause, said again within a second, is
    // counted, not logged.
    std::string last_reason;
    auto last_delay = std::chrono::milliseconds{};
    auto last_line = std::chrono::steady_clock::time_point{};
    int untold = 0;
    while (!stopping_) {
        const uint64_t before = sessions_;
        const auto began = std::chrono::steady_clock::now();
        started_with_ = before;
        refusal_.clear();
        unsupported_ = false;
        const int rc = mosq::lib().mosquitto_connect_async(mosq_, options_.host.c_str(),
                                                           options_.port, options_.keepalive_s);
        if (rc != MOSQ_ERR_SUCCESS)
            refusal_ = error_text(rc);
        else if (tcp_connected())
            session();
        end_session();
        if (stopping_)
            break;
        if (unsupported_ && protocol_ == MQTT_PROTOCOL_V5 && use_protocol(MQTT_PROTOCOL_V311)) {
            log("mqtt: broker " + broker +
                " does not speak MQTT 5; MQTT 3.1.1 from now on, which cannot ask it to hold "
                "back large messages");
            continue;
        }
        // A session that lasted starts the pauses over; one the broker
        // ended at once (accepted, then dropped) does not.
        const auto now = std::chrono::steady_clock::now();
        if (sessions_ != before && now - began >= options_.reconnect_max)
            delay = options_.reconnect_min;
        const std::string reason = refusal_.empty() ? "connection lost" : refusal_;
        if (reason != last_reason || delay != last_delay ||
            now - last_line >= std::chrono::seconds(1)) {
            std::string line = "mqtt: broker ";
            line.append(broker).append(": ").append(reason).append("; next attempt in ");
            line.append(seconds_text(delay));
            if (untold > 0)
                line.append(" (").append(std::to_string(untold)).append(" more before)");
            log(line);
            last_reason = reason;
            last_delay = delay;
            last_line = now;
            untold = 0;
        } else {
            ++untold;
        }
        if (handlers_.lost)
            handlers_.lost(reason);
        pause(delay);
    }
}

}  // namespace qd
