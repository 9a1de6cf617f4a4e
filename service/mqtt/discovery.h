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
    std::string commands() const { return base + "/" + device + "/set/#"; }
    std::string ha_status() const { return prefix + "/status"; }
};

// A text made safe as one topic level and as an id: letters and digits
// (lower case), '_' for anything else; never empty.
std::string topic_safe(std::string_view text);

// What the controller says about itself, from the identity block.
struct DeviceInfo {
    std::string id;  // device ID, else the MAC without separators; "" unknown
    std::string name;
    std::string model;
    std::string firmware;
    std::string mac;  // as the controller shows it ("" unknown)
};
// The id for unique ids: the device ID unless it is empty or all zeros,
// else the MAC; "" when neither is known (no discovery is sent then).
std::string device_id(std::string_view device_id_text, std::string_view mac_text);

struct RetainedMessage {
    std::string topic;
    std::string payload;
};

// One retained configuration per entity for `entries` (info entries go into
// the device block instead), in the order given, and the button when
// `commands` is on. Empty when the device id is unknown.
std::vector<RetainedMessage> discovery_configs(const MqttLayout &layout, const DeviceInfo &device,
                                               std::span<const qmodel::Entry *const> entries,
                                               bool commands);
// Matches every configuration this controller could have published, for
// finding stale ones: <prefix>/+/<node>/+/config.
std::string config_filter(const MqttLayout &layout, const DeviceInfo &device);

// Which Home Assistant platform an entry appears as.
enum class Platform { none, sensor, number, select };
Platform platform(const qmodel::Entry &entry, bool commands);

// A value in the state message: numbers in the entry's unit, states by key.
struct StateValue {
    const qmodel::Entry *entry = nullptr;
    qmodel::Value value;
};
std::string state_message(std::span<const StateValue> values);

}  // namespace qd
