/*
 * Builds the topics and JSON texts through which Home Assistant finds the controller's entities
 * and reads their values; it returns strings and sends nothing. discovery_configs layers three
 * parts for a field's entity: what all entities share, where the state is read, and what its
 * platform needs. The templates it writes pick values by entry key out of the one object that
 * state_message produces, so the two must agree on keys. The device id runs through unique ids and
 * config topics alike, so a changed id shows up as a new device.
 */
#include "mqtt/discovery.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace qd {

namespace {

using nlohmann::json;

// The sensor and the writable entity of one field share this id; Home Assistant keeps ids apart by
// platform. A change here makes it create new entities and orphan the old ones.
std::string unique_id(const DeviceInfo &device, std::string_view key)
{
    return "quentar_" + device.id + "_" + std::string(key);
}

// Serves both as the device identifier and as a topic level, so config_topic and config_filter
// must both take it from here.
std::string node_id(const DeviceInfo &device) { return "quentar_" + device.id; }

// "Quentar 250 TR, (Rev 3 )": the model, and the board revision in brackets.
std::pair<std::string, std::string> model_and_revision(std::string_view text)
{
    const auto trim = [](std::string_view t) {
        const std::size_t a = t.find_first_not_of(' ');
        return a == std::string_view::npos
                   ? std::string()
                   : std::string(t.substr(a, t.find_last_not_of(' ') - a + 1));
    };
    // First opening and last closing bracket, so nested ones stay in the revision: "A (B (C))"
    // gives "A" and "B (C)". Without a proper pair the whole text is the model.
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return {trim(text), {}};
    std::string model = trim(text.substr(0, open));
    // Drops the comma that stood before the bracket: "250 TR," becomes "250 TR".
    while (!model.empty() && (model.back() == ',' || model.back() == ' '))
        model.pop_back();
    // A text that begins with the bracket leaves no model, so the full text stands in for it.
    return {model.empty() ? trim(text) : model, trim(text.substr(open + 1, close - open - 1))};
}

// Optional facts are left out when unknown instead of being sent as empty strings; only the name
// has a fallback, the node id.
json device_block(const DeviceInfo &device)
{
    json d = {
        {"identifiers",  json::array({node_id(device)})                     },
        {"name",         device.name.empty() ? node_id(device) : device.name},
        {"manufacturer", "Quentar"                                          },
    };
    const auto [model, revision] = model_and_revision(device.model);
    if (!model.empty())
        d["model"] = model;
    if (!revision.empty())
        d["hw_version"] = revision;
    if (!device.firmware.empty())
        d["sw_version"] = device.firmware;
    // Both arrays are spelled out because nlohmann::json turns a braced list of pairs that start
    // with a string into an object, while Home Assistant expects a list of pairs.
    if (!device.mac.empty())
        d["connections"] = json::array({json::array({"mac", device.mac})});
    if (!device.configuration_url.empty())
        d["configuration_url"] = device.configuration_url;
    return d;
}

// What every entity of the controller shares. The entity id Home Assistant
// gives it first is PLATFORM.NAME_KEY.
json base_config(const MqttLayout &layout, const DeviceInfo &device, const char *platform,
                 std::string_view key, std::string_view name)
{
    // Entity ids allow only lower-case letters, digits and underscores, hence topic_safe: device
    // "Shed-1" with key "load_power" on platform "sensor" gives "sensor.shed_1_load_power".
    return {
        {"name",      name            },
        {"unique_id", unique_id(device, key)},
        {"default_entity_id",
         std::string(platform) + "." + topic_safe(layout.device) + "_" + std::string(key)        },
        {"availability_topic",           layout.availability()},
        {"device",           device_block(device)                    },
        {"origin",           {{"name", "quentard"}, {"sw_version", QUENTARD_VERSION}}},
    };
}

// Lists the same names that state_template can render, since Home Assistant rejects a state that
// is not among the options. States without a name are skipped in both.
json named_states(const qmodel::Entry &e)
{
    json options = json::array();
    for (const qmodel::State &s : e.states)
        if (!s.name.empty())
            options.push_back(s.name);
    return options;
}

// The state message holds a state's key; Home Assistant shows its name. A
// state without a name (an undocumented code) renders "None": unknown.
std::string state_template(const qmodel::Entry &e)
{
    // Starts as an object so that a field without named states dumps as {} and not null. The
    // dumped JSON doubles as a Jinja dictionary, e.g. {{ {"off":"Off"}.get(value_json.mode) }}.
    json names = json::object();
    for (const qmodel::State &s : e.states)
        if (!s.name.empty())
            names[std::string(s.key)] = s.name;
    return "{{ " + names.dump() + ".get(value_json." + std::string(e.key) + ") }}";
}

// All fields share one state topic; the template is what singles out this field's value.
void add_state(json &c, const MqttLayout &layout, const qmodel::Entry &e)
{
    c["state_topic"] = layout.state();
    c["value_template"] = e.kind == qmodel::Kind::state_set
                              ? state_template(e)
                              : "{{ value_json." + std::string(e.key) + " }}";
}

// A primary entry gets neither key. A disabled one gets both: it is filed under diagnostics and
// stays off until the user enables it.
void add_role(json &c, const qmodel::Entry &e)
{
    if (e.ha_role != qmodel::HaRole::primary)
        c["entity_category"] = "diagnostic";
    if (e.ha_role == qmodel::HaRole::disabled)
        c["enabled_by_default"] = false;
}

json sensor(const qmodel::Entry &e)
{
    json c;
    add_role(c, e);
    if (!e.device_class.empty())
        c["device_class"] = e.device_class;
    // Returns early because Home Assistant accepts neither a unit nor a state class on a sensor
    // with a list of options.
    if (e.kind == qmodel::Kind::state_set) {
        c["options"] = named_states(e);
        return c;
    }
    if (!e.state_class.empty())
        c["state_class"] = e.state_class;
    if (!e.ha_unit.empty())
        c["unit_of_measurement"] = e.ha_unit;
    return c;
}

// The limits only guide the input box in Home Assistant. Anyone can publish to the command topic,
// so check_command tests each value again.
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

// Home Assistant sends back the chosen option, which is a display name; check_write accepts names
// for this reason.
json select(const MqttLayout &layout, const qmodel::Entry &e)
{
    return {
        {"command_topic",   layout.command(e.key)},
        {"options",         named_states(e)      },
        {"entity_category", "config"             },
    };
}

// The levels must keep the shape that config_filter subscribes to: prefix, platform, node id, key,
// "config".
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

// check_command calls this with an empty key to get the prefix it strips, so the key has to remain
// the last part.
std::string MqttLayout::command(std::string_view key) const
{
    return base + "/" + device + "/set/" + std::string(key);
}

std::string MqttLayout::result(std::string_view key) const
{
    return base + "/" + device + "/result/" + std::string(key);
}

// Works byte by byte, so a two-byte UTF-8 letter becomes two underscores: "Süd" gives "s__d". The
// result is never empty, since an empty topic level or id part would be hard to address.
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

// Prefers the controller's own id, falls back to its MAC address, and returns an empty string when
// neither is usable; discovery_configs then produces nothing.
std::string device_id(std::string_view device_id_text, std::string_view mac_text)
{
    const auto trimmed = [](std::string_view t) {
        const std::size_t a = t.find_first_not_of(' ');
        if (a == std::string_view::npos)
            return std::string_view{};
        return t.substr(a, t.find_last_not_of(' ') - a + 1);
    };
    const std::string_view id = trimmed(device_id_text);
    // An id of only zeros and dots, such as "0.0.0", counts as not set.
    if (!id.empty() && id.find_first_not_of("0.") != std::string_view::npos)
        return topic_safe(id);
    std::string mac;
    // Keeping just the hex digits makes the separators irrelevant: "00:1A:2B:3C:4D:5E" and
    // "00-1a-2b-3c-4d-5e" both give "001a2b3c4d5e".
    for (const char c : trimmed(mac_text))
        if (std::isxdigit(static_cast<unsigned char>(c)))
            mac += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (mac.size() != 12 || mac.find_first_not_of('0') == std::string::npos)
        return {};
    return mac;
}

// The none role wins even over a writable field. With commands off, a writable field is a plain
// sensor.
Platform platform(const qmodel::Entry &entry, bool commands)
{
    if (entry.ha_role == qmodel::HaRole::none)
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
    // Without an id, the unique ids and config topics of different controllers would coincide.
    if (device.id.empty())
        return out;
    const auto add = [&](const char *platform, const qmodel::Entry &e, const json &extra) {
        json c = base_config(layout, device, platform, e.key, e.help);
        add_state(c, layout, e);
        // Applied last, so a key set by the platform part replaces the same key from the shared
        // parts.
        c.update(extra);
        out.push_back({config_topic(layout, device, platform, e.key), c.dump()});
    };
    // Every value as a sensor, whether commands are on or not: switching them
    // keeps its entity and history. The writable form is an entity beside it.
    for (const qmodel::Entry *e : entries)
        if (platform(*e, commands) != Platform::none)
            add("sensor", *e, sensor(*e));
    for (const qmodel::Entry *e : entries) {
        // A writable field got its sensor in the loop above; this adds the second entity, under
        // another platform and so another config topic.
        const Platform p = platform(*e, commands);
        if (p == Platform::number)
            add("number", *e, number(layout, *e));
        else if (p == Platform::select)
            add("select", *e, select(layout, *e));
    }
    // These two belong to no model entry, so they are built on base_config directly. Both depend
    // on commands being accepted and are left out otherwise.
    if (commands) {
        json b = base_config(layout, device, "button", kSaveKey, "Save settings to EEPROM");
        b["command_topic"] = layout.command(kSaveKey);
        b["payload_press"] = "PRESS";
        b["entity_category"] = "config";
        out.push_back({config_topic(layout, device, "button", kSaveKey), b.dump()});
        json l = base_config(layout, device, "sensor", kLastCommandKey, "Last command");
        l["state_topic"] = layout.last_command();
        // The result becomes the sensor's state, while the whole message from last_command_message
        // is attached as attributes, so the key can be seen too.
        l["value_template"] = "{{ value_json.result }}";
        l["json_attributes_topic"] = layout.last_command();
        l["entity_category"] = "diagnostic";
        out.push_back({config_topic(layout, device, "sensor", kLastCommandKey), l.dump()});
    }
    return out;
}

// Returns an empty string when no address would work from another machine; device_block then omits
// the link. A wildcard address is replaced by the host name, and a loopback address is dropped
// because it would lead a browser to its own computer.
std::string page_url(std::string_view listen_address, int port, std::string_view host_name)
{
    std::string host(listen_address);
    if (host.empty() || host == "0.0.0.0" || host == "::")
        host = host_name;
    else if (host.rfind("127.", 0) == 0 || host == "::1" || host == "localhost")
        return {};
    if (host.empty() || port <= 0)
        return {};
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port) + "/";
}

std::string last_command_message(std::string_view key, std::string_view result)
{
    // Count characters, not bytes: a UTF-8 continuation byte starts none.
    std::size_t end = 0;
    std::size_t characters = 0;
    while (end < result.size()) {
        // The count rises only on a byte that starts a character, and the loop stops at the first
        // byte of one too many, so no character is split. With a limit of 2, "aéb" would be cut to
        // "aé", three bytes.
        if ((static_cast<unsigned char>(result[end]) & 0xC0U) != 0x80U &&
            characters++ == kMaxStateLength)
            break;
        ++end;
    }
    // With the replace handler, invalid UTF-8 in the text becomes a replacement character; by
    // default dump() would throw.
    return json{
        {"key",            key },
        { "result", result.substr(0, end)},
    }
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

// The wildcards stand for platform and key, so the filter matches every config topic of this
// device, including entities that are no longer offered.
std::string config_filter(const MqttLayout &layout, const DeviceInfo &device)
{
    return layout.prefix + "/+/" + node_id(device) + "/+/config";
}

std::string state_message(std::span<const StateValue> values)
{
    // An object from the start, so that an empty list gives {} and not null.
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
            // A state that is missing, like a failed read below, leaves its key out of the message
            // instead of sending a made-up value.
            if (v.value.state != nullptr)
                state[key] = v.value.state->key;
            break;
        case qmodel::Value::Type::text:
            // Cut by bytes, which may split a character; the replace handler in the final dump()
            // covers the remainder.
            state[key] = v.value.text.substr(0, kMaxStateLength);
            break;
        case qmodel::Value::Type::failed:
            break;
        }
    }
    return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qd
