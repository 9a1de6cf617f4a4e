// quentard's MQTT side: after each sweep the state message, the controller's
// availability (with the service's last will), Home Assistant discovery
// (republished when Home Assistant comes back, stale entities cleared), and,
// when enabled, writes from command topics run as poll-thread jobs.
//
// Everything that publishes runs on the bridge's own thread. The store's
// listener, the MQTT client's handlers and the write jobs only leave a note
// in its inbox; the newest snapshot replaces an older one not yet handled,
// so a broker that was away gets the current state, never a backlog.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/config.h"
#include "mqtt/client.h"
#include "mqtt/commands.h"
#include "mqtt/discovery.h"
#include "store/device.h"
#include "store/store.h"

namespace qd {

// The EEPROM wears: at most one save per this long.
inline constexpr std::chrono::minutes kSaveSpacing{10};

class MqttBridge {
  public:
    // `page_url`: the live page as others reach it ("" none), for the device
    // page of Home Assistant.
    MqttBridge(const Settings &settings, Store &store, DeviceJobs &jobs, std::string page_url = {});
    ~MqttBridge();
    MqttBridge(const MqttBridge &) = delete;
    MqttBridge &operator=(const MqttBridge &) = delete;

    // Reads the passwords, connects (in the background) and starts the
    // thread. False with a one-line reason when it cannot work.
    bool start(std::string &error);
    // Says "offline", disconnects cleanly and ends the thread.
    void stop();

  private:
    struct Inbox {
        std::mutex mu;
        std::condition_variable wake;
        std::atomic<bool> stopping{false};  // also read without mu
        bool session = false;               // a session with the broker began
        bool ha_online = false;             // Home Assistant announced itself
        Snapshot snapshot;                  // the newest not yet handled
        std::deque<std::pair<std::string, std::string>> commands;  // topic, payload
        uint64_t commands_dropped = 0;                             // beyond kWaitingCommands
        std::deque<std::pair<std::string, std::string>> answers;   // key, result
        std::vector<std::string> retained_configs;                 // seen under our node
        bool save_not_sent = false;  // a save job did not reach the controller
    };
    struct Work;  // what one turn of the thread takes from the inbox

    void run();
    void handle(Work &work);
    void begin_session();
    void on_snapshot(const Snapshot &s);
    void send_availability(bool up, bool force);
    void send_state();
    void send_discovery();
    void clear_stale(const std::vector<std::string> &topics);
    void on_command(const std::string &topic, const std::string &payload);
    // A command's answer, waiting a while for room among the unsent.
    void publish_answer(const std::string &topic, const std::string &text);
    void answer(const std::string &key, const std::string &result);
    void post_write(const std::string &key, const Command &command);
    void post_save(const std::string &key);
    static void deliver(const std::weak_ptr<Inbox> &weak, const std::string &key,
                        const std::string &result, bool save_not_sent);
    void on_message(std::string_view topic, std::string_view payload, bool retained);
    void learn_entities(const Sweep &s);
    void learn_device(const Identity &identity);

    Settings settings_;
    Store &store_;
    DeviceJobs &jobs_;
    MqttLayout layout_;
    std::unique_ptr<MqttClient> client_;
    std::shared_ptr<Inbox> inbox_;  // also held by posted jobs
    std::thread thread_;
    int listener_ = 0;
    // Decimal text, held once: queued jobs share it, and it is wiped by
    // stop() and when the last of them lets go.
    std::shared_ptr<std::string> write_password_;
    std::string page_url_;

    // Bridge-thread state.
    Snapshot latest_;
    std::optional<bool> availability_;  // as last published in this session
    bool discovery_sent_ = false;       // in this session
    bool config_filter_ = false;        // subscribed in this session
    DeviceInfo device_;
    std::vector<const qmodel::Entry *> entities_;
    std::set<std::string, std::less<>> writable_;
    std::set<std::string> config_topics_;
    std::optional<std::chrono::steady_clock::time_point> last_save_;
    uint64_t dropped_untold_ = 0;  // commands dropped, not yet logged
    std::chrono::steady_clock::time_point dropped_told_;
};

}  // namespace qd
