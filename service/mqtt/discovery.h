// Home Assistant MQTT discovery for one controller: where the service's
// topics live, the retained configuration of each entity (sensor; number and
// select for writable settings and a button for the EEPROM save when
// commands are on), and the state message they all read from.
//
// Entities are named, typed and scaled by the field model only. Each has a
// unique_id made of the controller's own identity (device ID, else MAC) and
// the field key, so it stays the same entity across restarts, renames and
// new brokers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "field_model.h"

namespace qd {

// The key of the EEPROM save button, beside the field model's keys.
inline constexpr std::string_view kSaveKey = "save_eeprom";
inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";

// Topic layout: <base>/<device>/state, .../availability, .../set/<key>,
// .../result/<key>; discovery under <prefix>/<component>/<node>/<key>/config.
struct MqttLayout {
    std::string base = "quentar";
    std::string device;  // the service's instance name, made topic-safe
    std::string prefix = "homeassistant";

    std::string state() const { return base + "/" + device + "/state"; }
    std::string availability() const { return base + "/" + device + "/availability"; }
    std::string command(std::string_view key) const;
    std::string result(std::string_view key) const;
    // The answers to commands whose topic names no key a result topic can
    // be formed from (not 1-64 of a-z, 0-9 and '_'): one fixed topic, which
    // no key's result topic can be, since it has one level less.
    std::string result_without_key() const { return base + "/" + device + "/result"; }
    std::string commands() const { return base + "/" + device + "/set/#"; }
    std::string ha_status() const { return prefix + "/status"; }
    // The outcome of the last command: {"key": ..., "result": ...}, retained.
    std::string last_command() const { return base + "/" + device + "/last_command"; }
};

// The key of the "last command" sensor, beside the field model's keys.
inline constexpr std::string_view kLastCommandKey = "last_command";
// Home Assistant keeps at most this many characters of a state.
inline constexpr std::size_t kMaxStateLength = 255;

// A text made safe as one topic level and as an id: letters and digits
// (lower case), '_' for anything else; never empty.
std::string topic_safe(std::string_view text);

// What the controller says about itself, from the identity block.
struct DeviceInfo {
    std::string id;  // device ID, else the MAC without separators; "" unknown
    std::string name;
    std::string model;
    std::string firmware;
    std::string mac;                // as the controller shows it ("" unknown)
    std::string configuration_url;  // the live page, where others can reach it ("" none)
};
// The live page's address for the device page of Home Assistant: "" when
// the HTTP listener is on loopback (no one else reaches it); the host's name
// when it listens on every address.
std::string page_url(std::string_view listen_address, int port, std::string_view host_name);
// The message of the "last command" sensor, the result cut to what Home
// Assistant keeps (on a UTF-8 character boundary).
std::string last_command_message(std::string_view key, std::string_view result);
// The id for unique ids: the device ID unless it is empty or all zeros,
// else the MAC; "" when neither is known (no discovery is sent then).
std::string device_id(std::string_view device_id_text, std::string_view mac_text);

struct RetainedMessage {
    std::string topic;
    std::string payload;
};

// One retained configuration per entity for `entries` (the identity texts
// the device block holds are not entities), in the order given; with
// `commands` on also the numbers and selects of the writable settings (their
// sensors stay), the save button and the "last command" sensor. Empty when
// the device id is unknown.
std::vector<RetainedMessage> discovery_configs(const MqttLayout &layout, const DeviceInfo &device,
                                               std::span<const qmodel::Entry *const> entries,
                                               bool commands);
// Matches every configuration this controller could have published, for
// finding stale ones: <prefix>/+/<node>/+/config.
std::string config_filter(const MqttLayout &layout, const DeviceInfo &device);

// Which Home Assistant platform an entry appears as: none (not an entity),
// a sensor, or with commands on a number or select for a writable setting,
// beside its sensor.
enum class Platform { none, sensor, number, select };
Platform platform(const qmodel::Entry &entry, bool commands);

// A value in the state message: numbers in the entry's unit, states by key.
struct StateValue {
    const qmodel::Entry *entry = nullptr;
    qmodel::Value value;
};
std::string state_message(std::span<const StateValue> values);

}  // namespace qd
