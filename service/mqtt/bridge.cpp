#include "mqtt/bridge.h"

#include <algorithm>

#include "base/log.h"
#include "base/secret.h"

namespace qd {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Commands that wait for the bridge thread at most, far more than Home
// Assistant sends at once; more are dropped unanswered (an answer each is
// what a flood wants).
constexpr std::size_t kWaitingCommands = 4096;
// How long an answer waits for room among the publishes the broker has not
// taken yet before it is dropped: a burst of commands gets every answer
// from a broker that keeps up, also a slow one on a busy small board (each
// answer is two or three publishes, each acknowledged), and a broker that
// does not read slows the commands down instead of making the service hold
// more answers.
constexpr std::chrono::milliseconds kRoomWait{10000};

bool is_config_topic(const MqttLayout &layout, std::string_view topic)
{
    const std::string head = layout.prefix + "/";
    constexpr std::string_view tail = "/config";
    return topic.size() > head.size() + tail.size() && topic.substr(0, head.size()) == head &&
           topic.substr(topic.size() - tail.size()) == tail;
}

std::string minutes_text(SteadyClock::duration d)
{
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld min %02lld s", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
    return text;
}

}  // namespace

struct MqttBridge::Work {
    bool session = false;
    bool ha_online = false;
    Snapshot snapshot;
    std::deque<std::pair<std::string, std::string>> commands;
    std::deque<std::pair<std::string, std::string>> answers;
    std::vector<std::string> retained_configs;
    bool save_not_sent = false;
    uint64_t commands_dropped = 0;
};

MqttBridge::MqttBridge(const Settings &settings, Store &store, DeviceJobs &jobs,
                       std::string page_url)
    : settings_(settings), store_(store), jobs_(jobs), inbox_(std::make_shared<Inbox>()),
      page_url_(std::move(page_url))
{
    layout_.base = settings.mqtt_base_topic;
    layout_.device = settings.name;
    layout_.prefix = settings.mqtt_discovery_prefix;
}

MqttBridge::~MqttBridge() { stop(); }

bool MqttBridge::start(std::string &error)
{
    MqttOptions o;
    o.host = settings_.mqtt_host;
    o.port = settings_.mqtt_port;
    o.client_id =
        settings_.mqtt_client_id.empty() ? "quentard-" + settings_.name : settings_.mqtt_client_id;
    o.username = settings_.mqtt_username;
    o.ca_file = settings_.mqtt_ca_file;
    o.keepalive_s = settings_.mqtt_keepalive_s;
    o.will_topic = layout_.availability();
    o.will_payload = kOffline;
    write_password_ = std::shared_ptr<std::string>(new std::string(), [](std::string *secret) {
        wipe(*secret);
        delete secret;
    });
    if (!read_mqtt_secrets(settings_, true, &o.password, write_password_.get(), error))
        return false;

    MqttHandlers h;
    std::weak_ptr<Inbox> weak = inbox_;
    h.connected = [weak] {
        if (auto in = weak.lock()) {
            std::lock_guard lock(in->mu);
            in->session = true;
            in->wake.notify_all();
        }
    };
    h.message = [this](std::string_view topic, std::string_view payload, bool retained) {
        on_message(topic, payload, retained);
    };
    h.log = [](const std::string &line) { log_warning("%s", line.c_str()); };
    client_ = std::make_unique<MqttClient>(std::move(o), std::move(h));
    if (!client_->start(error)) {
        error = "mqtt: " + error;
        return false;
    }
    thread_ = std::thread([this] { run(); });
    listener_ = store_.subscribe([weak](const Snapshot &s) {
        if (auto in = weak.lock()) {
            std::lock_guard lock(in->mu);
            in->snapshot = s;
            in->wake.notify_all();
        }
    });
    log_info("mqtt: publishing to %s:%d as %s/%s%s%s", settings_.mqtt_host.c_str(),
             settings_.mqtt_port, layout_.base.c_str(), layout_.device.c_str(),
             settings_.mqtt_discovery ? ", Home Assistant discovery on" : "",
             settings_.mqtt_commands ? ", commands on" : "");
    return true;
}

void MqttBridge::stop()
{
    if (listener_ != 0) {
        store_.unsubscribe(listener_);
        listener_ = 0;
    }
    if (thread_.joinable()) {
        {
            std::lock_guard lock(inbox_->mu);
            inbox_->stopping = true;
        }
        inbox_->wake.notify_all();
        thread_.join();
    }
    if (client_) {
        client_->publish(layout_.availability(), kOffline, true, 1);
        client_->stop();
        client_.reset();
    }
    if (write_password_)
        wipe(*write_password_);
    write_password_.reset();
}

// Network thread: only notes for the bridge thread.
void MqttBridge::on_message(std::string_view topic, std::string_view payload, bool retained)
{
    std::lock_guard lock(inbox_->mu);
    if (topic == layout_.ha_status()) {
        if (payload == kOnline)
            inbox_->ha_online = true;
    } else if (is_config_topic(layout_, topic)) {
        if (retained && !payload.empty())
            inbox_->retained_configs.emplace_back(topic);
    } else if (inbox_->commands.size() >= kWaitingCommands) {
        ++inbox_->commands_dropped;
        return;
    } else {
        // A payload too long is refused as such; no more of it is copied.
        inbox_->commands.emplace_back(topic, payload.substr(0, kMaxCommandPayload + 1));
    }
    inbox_->wake.notify_all();
}

void MqttBridge::run()
{
    for (;;) {
        Work work;
        {
            std::unique_lock lock(inbox_->mu);
            inbox_->wake.wait(lock, [&] {
                const Inbox &in = *inbox_;
                return in.stopping || in.session || in.ha_online || in.snapshot ||
                       !in.commands.empty() || !in.answers.empty() ||
                       !in.retained_configs.empty() || in.save_not_sent;
            });
            if (inbox_->stopping)
                return;
            work.session = std::exchange(inbox_->session, false);
            work.ha_online = std::exchange(inbox_->ha_online, false);
            work.snapshot = std::exchange(inbox_->snapshot, nullptr);
            work.commands.swap(inbox_->commands);
            work.commands_dropped = std::exchange(inbox_->commands_dropped, 0);
            work.answers.swap(inbox_->answers);
            work.retained_configs.swap(inbox_->retained_configs);
            work.save_not_sent = std::exchange(inbox_->save_not_sent, false);
        }
        handle(work);
    }
}

void MqttBridge::handle(Work &work)
{
    if (work.session)
        begin_session();
    if (work.snapshot)
        on_snapshot(work.snapshot);
    if (work.ha_online && discovery_sent_) {
        log_info("mqtt: Home Assistant is back; discovery sent again");
        discovery_sent_ = false;
        send_discovery();
        if (latest_)
            send_availability(latest_->up, true);
        // Its entities read their value now, not after the next sweep.
        send_state();
    }
    clear_stale(work.retained_configs);
    for (const auto &[topic, payload] : work.commands) {
        if (inbox_->stopping)
            break;
        on_command(topic, payload);
    }
    dropped_untold_ += work.commands_dropped;
    if (dropped_untold_ > 0 && SteadyClock::now() - dropped_told_ >= std::chrono::seconds(10)) {
        log_warning("mqtt: %llu commands dropped unanswered: more than %zu at once",
                    static_cast<unsigned long long>(dropped_untold_), kWaitingCommands);
        dropped_untold_ = 0;
        dropped_told_ = SteadyClock::now();
    }
    if (work.save_not_sent)
        last_save_.reset();
    for (const auto &[key, result] : work.answers)
        answer(key, result);
}

void MqttBridge::begin_session()
{
    availability_.reset();
    discovery_sent_ = false;
    config_filter_ = false;
    client_->subscribe(layout_.ha_status());
    if (settings_.mqtt_commands)
        client_->subscribe(layout_.commands());
    if (!latest_)
        latest_ = store_.latest();
    on_snapshot(latest_);
}

void MqttBridge::learn_entities(const Sweep &s)
{
    if (!entities_.empty())
        return;
    std::set<std::string, std::less<>> seen;
    for (const Reading &r : s.readings) {
        const qmodel::Entry *e = qmodel::by_key(r.key);
        if (e == nullptr || platform(*e, settings_.mqtt_commands) == Platform::none ||
            !seen.insert(r.key).second)
            continue;
        entities_.push_back(e);
        const Platform p = platform(*e, settings_.mqtt_commands);
        if (p == Platform::number || p == Platform::select)
            writable_.insert(r.key);
    }
}

namespace {

// The state message's values: what the sweep read and is still current.
std::vector<StateValue> current_values(const Sweep &s)
{
    std::vector<StateValue> values;
    const auto now = WallClock::now();
    for (const Reading &r : s.readings) {
        const qmodel::Entry *e = qmodel::by_key(r.key);
        if (e == nullptr || !s.fresh(r, now))
            continue;
        StateValue v{e, {}};
        if (r.numeric) {
            v.value.type = qmodel::Value::Type::number;
            v.value.number = r.value;
        } else if (!r.state.empty()) {
            for (const qmodel::State &st : e->states)
                if (st.key == r.state)
                    v.value.state = &st;
            v.value.type = qmodel::Value::Type::state;
        } else if (e->kind == qmodel::Kind::info && !r.text.empty()) {
            v.value.type = qmodel::Value::Type::text;
            v.value.text = r.text;
        } else {
            continue;
        }
        values.push_back(v);
    }
    return values;
}

}  // namespace

// Another controller behind the same address is another device; a new
// firmware changes its device block. Either way discovery goes out again.
void MqttBridge::learn_device(const Identity &identity)
{
    DeviceInfo now{device_id(identity.device_id, identity.mac),
                   settings_.name,
                   identity.model,
                   identity.firmware,
                   identity.mac,
                   page_url_};
    if (now.id != device_.id || now.model != device_.model || now.firmware != device_.firmware ||
        now.mac != device_.mac) {
        config_filter_ = config_filter_ && now.id == device_.id;
        device_ = std::move(now);
        discovery_sent_ = false;
    }
}

void MqttBridge::on_snapshot(const Snapshot &s)
{
    latest_ = s;
    learn_entities(*s);
    if (!client_->connected())
        return;
    if (settings_.mqtt_discovery && s->identity.known) {
        learn_device(s->identity);
        if (!discovery_sent_)
            send_discovery();
    }
    send_availability(s->up, false);
    if (s->event == SweepEvent::Sweep)
        send_state();
}

// Retained: an entity that subscribes (Home Assistant starting) has its value
// at once; while the controller is down the availability says so.
void MqttBridge::send_state()
{
    if (latest_ && latest_->up && client_->connected())
        client_->publish(layout_.state(), state_message(current_values(*latest_)), true, 0);
}

void MqttBridge::send_availability(bool up, bool force)
{
    if (!force && availability_ == up)
        return;
    if (client_->publish(layout_.availability(), up ? kOnline : kOffline, true, 1))
        availability_ = up;
}

void MqttBridge::send_discovery()
{
    if (device_.id.empty() || !client_->connected())
        return;
    const auto configs = discovery_configs(layout_, device_, entities_, settings_.mqtt_commands);
    config_topics_.clear();
    bool all = true;
    for (const RetainedMessage &m : configs) {
        config_topics_.insert(m.topic);
        all = client_->publish(m.topic, m.payload, true, 1) && all;
    }
    discovery_sent_ = all;
    // Retained configurations of this controller that are no longer ours
    // come back on this subscription and are cleared.
    if (!config_filter_)
        config_filter_ = client_->subscribe(config_filter(layout_, device_));
}

void MqttBridge::clear_stale(const std::vector<std::string> &topics)
{
    for (const std::string &t : topics) {
        if (config_topics_.count(t) != 0 || !discovery_sent_)
            continue;
        if (client_->publish(t, "", true, 1))
            log_info("mqtt: removed the stale entity %s", t.c_str());
    }
}

void MqttBridge::publish_answer(const std::string &topic, const std::string &text)
{
    // The room is taken by the publish itself: looked at first, another
    // thread's publish could take it in between and the answer be lost.
    const auto give_up = SteadyClock::now() + kRoomWait;
    while (!client_->publish(topic, text, false, 1) && client_->connected() && !inbox_->stopping &&
           SteadyClock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void MqttBridge::answer(const std::string &key, const std::string &result)
{
    publish_answer(layout_.result(key), result);
    client_->publish(layout_.last_command(), last_command_message(key, result), true, 1);
}

void MqttBridge::on_command(const std::string &topic, const std::string &payload)
{
    const Checked c = check_command(layout_, writable_, topic, payload);
    if (!c.ok) {
        log_info("mqtt command %s refused: %s", c.key.empty() ? "(no field)" : c.key.c_str(),
                 c.reason.c_str());
        // Every command is answered: on its key's result topic, or where no
        // topic can be formed from its key, on the one fixed result topic.
        if (c.key.empty())
            publish_answer(layout_.result_without_key(), "refused: " + c.reason);
        else
            answer(c.key, "refused: " + c.reason);
        // Home Assistant showed the value asked for: the one the controller
        // holds goes out again.
        send_state();
        return;
    }
    if (c.command.kind == Command::Kind::save)
        post_save(c.key);
    else
        post_write(c.key, c.command);
}

namespace {

// The jobs below run on the poll thread with the library to themselves.

const char *const kNotConnected = "refused: the controller is not connected";
// The poll thread has as many jobs waiting as it takes.
const char *const kBusy = "refused: busy";
const char *const kPasswordRefused = "refused: the controller did not take the write-lock password";

std::string reads_now(Device &device, const qmodel::Entry &e)
{
    const Device::Read r = device.read_field(e.field);
    if (!r.ok)
        return {};
    return value_text(e, *qmodel::from_raw(e, static_cast<uint16_t>(r.raw)));
}

// Password, write, the library's read-back; the answer for the result topic.
std::string write_setting(Device &device, const Command &command, const std::string &password,
                          std::string &before)
{
    const qmodel::Entry &e = *command.entry;
    before = reads_now(device, e);
    if (!device.send_password(password).ok)
        return kPasswordRefused;
    const WriteResult w = device.write_register(e.field, std::to_string(command.raw));
    if (w.ok)
        return "ok";
    if (w.result == -3) {
        const std::string now = reads_now(device, e);
        return "mismatch: wrote " + value_text(e, command.value) + ", reads " +
               (now.empty() ? std::string("nothing (the read failed)") : now);
    }
    return "refused: the controller refused the write: " + w.error;
}

}  // namespace

void MqttBridge::deliver(const std::weak_ptr<Inbox> &weak, const std::string &key,
                         const std::string &result, bool save_not_sent)
{
    if (auto in = weak.lock()) {
        std::lock_guard lock(in->mu);
        in->answers.emplace_back(key, result);
        in->save_not_sent = in->save_not_sent || save_not_sent;
        in->wake.notify_all();
    }
}

void MqttBridge::post_save(const std::string &key)
{
    const auto now = SteadyClock::now();
    if (last_save_ && now - *last_save_ < kSaveSpacing) {
        const std::string reason = "the EEPROM was saved " + minutes_text(now - *last_save_) +
                                   " ago and wears with each save; the next save is allowed in " +
                                   minutes_text(*last_save_ + kSaveSpacing - now);
        log_info("mqtt save to EEPROM refused: %s", reason.c_str());
        answer(key, "refused: " + reason);
        return;
    }
    // Taken now, so that a second press before the first is done is refused;
    // given back when the save never reached the controller.
    const auto previous = last_save_;
    last_save_ = now;
    std::weak_ptr<Inbox> weak = inbox_;
    const std::shared_ptr<const std::string> password = write_password_;
    const bool queued = jobs_.post([weak, key, password](Device &device, bool connected) {
        std::string result = "ok";
        bool sent = false;
        if (!connected) {
            result = kNotConnected;
        } else if (!device.send_password(*password).ok) {
            result = kPasswordRefused;
        } else {
            sent = true;
            if (const WriteResult w = device.save_settings(); !w.ok)
                result = "refused: " + w.error;
        }
        log_info("mqtt save to EEPROM: %s", result.c_str());
        deliver(weak, key, result, !sent);
    });
    if (!queued) {
        last_save_ = previous;
        answer(key, kBusy);
    }
}

void MqttBridge::post_write(const std::string &key, const Command &command)
{
    std::weak_ptr<Inbox> weak = inbox_;
    const std::shared_ptr<const std::string> password = write_password_;
    DeviceJobs *jobs = &jobs_;
    const bool queued =
        jobs_.post([weak, key, command, password, jobs](Device &device, bool connected) {
            std::string before;
            std::string result = kNotConnected;
            if (connected) {
                result = write_setting(device, command, *password, before);
                jobs->sweep_now();  // the new value in the state at once
            }
            log_info("mqtt write %s: %s -> %s: %s", key.c_str(),
                     before.empty() ? "unknown" : before.c_str(),
                     value_text(*command.entry, command.value).c_str(), result.c_str());
            deliver(weak, key, result, false);
        });
    if (!queued)
        answer(key, kBusy);
}

}  // namespace qd
