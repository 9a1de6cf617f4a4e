#include "mqtt/discovery.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace qd {

namespace {

using nlohmann::json;

std::string unique_id(const DeviceInfo &device, std::string_view key)
{
    return "quentar_" + device.id + "_" + std::string(key);
}

std::string node_id(const DeviceInfo &device) { return "quentar_" + device.id; }

json device_block(const DeviceInfo &device)
{
    json d = {
        {"identifiers",  json::array({node_id(device)})                     },
        {"name",         device.name.empty() ? node_id(device) : device.name},
        {"manufacturer", "Quentar"                                          },
    };
    if (!device.model.empty())
        d["model"] = device.model;
    if (!device.firmware.empty())
        d["sw_version"] = device.firmware;
    if (!device.mac.empty())
        d["connections"] = json::array({json::array({"mac", device.mac})});
    return d;
}

// What every entity of the controller shares.
json base_config(const MqttLayout &layout, const DeviceInfo &device, std::string_view key,
                 std::string_view name)
{
    return {
        {"name",      name            },
        {"unique_id", unique_id(device, key)},
        {"object_id",           topic_safe(layout.device) + "_" + std::string(key)                },
        {"availability_topic",           layout.availability()},
        {"device",           device_block(device)                            },
        {"origin",           {{"name", "quentard"}, {"sw_version", QUENTARD_VERSION}}},
    };
}

void add_state(json &c, const MqttLayout &layout, const qmodel::Entry &e)
{
    c["state_topic"] = layout.state();
    c["value_template"] = "{{ value_json." + std::string(e.key) + " }}";
}

json state_keys(const qmodel::Entry &e)
{
    json options = json::array();
    for (const qmodel::State &s : e.states)
        options.push_back(s.key);
    return options;
}

json sensor(const qmodel::Entry &e)
{
    json c;
    if (!e.device_class.empty())
        c["device_class"] = e.device_class;
    if (e.kind == qmodel::Kind::state_set) {
        c["options"] = state_keys(e);
        return c;
    }
    if (!e.state_class.empty())
        c["state_class"] = e.state_class;
    if (!e.ha_unit.empty())
        c["unit_of_measurement"] = e.ha_unit;
    if (e.block == qmodel::kSettingsBlock)
        c["entity_category"] = "diagnostic";
    return c;
}

json number(const MqttLayout &layout, const qmodel::Entry &e)
{
    json c = {
        {"command_topic",   layout.command(e.key)},
        {"min",             e.range.min          },
        {"max",             e.range.max          },
        {"step",            e.range.step         },
        {"mode",            "box"                },
        {"entity_category", "config"             },
    };
    if (!e.device_class.empty())
        c["device_class"] = e.device_class;
    if (!e.ha_unit.empty())
        c["unit_of_measurement"] = e.ha_unit;
    return c;
}

json select(const MqttLayout &layout, const qmodel::Entry &e)
{
    return {
        {"command_topic",   layout.command(e.key)},
        {"options",         state_keys(e)        },
        {"entity_category", "config"             },
    };
}

const char *component(Platform p)
{
    switch (p) {
    case Platform::sensor:
        return "sensor";
    case Platform::number:
        return "number";
    case Platform::select:
        return "select";
    case Platform::none:
        break;
    }
    return "";
}

std::string config_topic(const MqttLayout &layout, const DeviceInfo &device, const char *platform,
                         std::string_view key)
{
    return layout.prefix + "/" + platform + "/" + node_id(device) + "/" + std::string(key) +
           "/config";
}

// Six decimals are below every step and resolution the controller has, and
// keep products such as 1234 * 0.001 from showing binary noise.
double tidy(double v) { return std::round(v * 1e6) / 1e6; }

}  // namespace

std::string MqttLayout::command(std::string_view key) const
{
    return base + "/" + device + "/set/" + std::string(key);
}

std::string MqttLayout::result(std::string_view key) const
{
    return base + "/" + device + "/result/" + std::string(key);
}

std::string topic_safe(std::string_view text)
{
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 'A' && c <= 'Z')
            out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += static_cast<char>(c);
        else
            out += '_';
    }
    return out.empty() ? "_" : out;
}

std::string device_id(std::string_view device_id_text, std::string_view mac_text)
{
    const auto trimmed = [](std::string_view t) {
        const std::size_t a = t.find_first_not_of(' ');
        if (a == std::string_view::npos)
            return std::string_view{};
        return t.substr(a, t.find_last_not_of(' ') - a + 1);
    };
    const std::string_view id = trimmed(device_id_text);
    if (!id.empty() && id.find_first_not_of("0.") != std::string_view::npos)
        return topic_safe(id);
    std::string mac;
    for (const char c : trimmed(mac_text))
        if (std::isxdigit(static_cast<unsigned char>(c)))
            mac += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (mac.size() != 12 || mac.find_first_not_of('0') == std::string::npos)
        return {};
    return mac;
}

Platform platform(const qmodel::Entry &entry, bool commands)
{
    if (entry.kind == qmodel::Kind::info)
        return Platform::none;
    if (commands && entry.writable)
        return entry.kind == qmodel::Kind::state_set ? Platform::select : Platform::number;
    return Platform::sensor;
}

std::vector<RetainedMessage> discovery_configs(const MqttLayout &layout, const DeviceInfo &device,
                                               std::span<const qmodel::Entry *const> entries,
                                               bool commands)
{
    std::vector<RetainedMessage> out;
    if (device.id.empty())
        return out;
    for (const qmodel::Entry *e : entries) {
        const Platform p = platform(*e, commands);
        if (p == Platform::none)
            continue;
        json c = base_config(layout, device, e->key, e->help);
        add_state(c, layout, *e);
        c.update(p == Platform::sensor   ? sensor(*e)
                 : p == Platform::number ? number(layout, *e)
                                         : select(layout, *e));
        out.push_back({config_topic(layout, device, component(p), e->key), c.dump()});
    }
    if (commands) {
        json c = base_config(layout, device, kSaveKey, "Save settings to EEPROM");
        c["command_topic"] = layout.command(kSaveKey);
        c["payload_press"] = "PRESS";
        c["entity_category"] = "config";
        out.push_back({config_topic(layout, device, "button", kSaveKey), c.dump()});
    }
    return out;
}

std::string config_filter(const MqttLayout &layout, const DeviceInfo &device)
{
    return layout.prefix + "/+/" + node_id(device) + "/+/config";
}

std::string state_message(std::span<const StateValue> values)
{
    json state = json::object();
    for (const StateValue &v : values) {
        if (v.entry == nullptr)
            continue;
        const std::string key(v.entry->key);
        switch (v.value.type) {
        case qmodel::Value::Type::number:
            state[key] = tidy(v.value.number);
            break;
        case qmodel::Value::Type::state:
            if (v.value.state != nullptr)
                state[key] = v.value.state->key;
            break;
        case qmodel::Value::Type::text:
            state[key] = v.value.text;
            break;
        case qmodel::Value::Type::failed:
            break;
        }
    }
    return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qd
