// Home Assistant discovery as Home Assistant would receive it: every
// configuration checked against a schema written from its documented rules
// (check_discovery.py, python3-jsonschema), one device named by the
// controller's own identity, the classes and units that put lifetime energy
// on the Energy dashboard, republished when Home Assistant restarts, and
// nothing stale left behind.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "bridged.h"

namespace {

using namespace mqtttest;
using namespace std::chrono_literals;
using nlohmann::json;

class Discovery : public Bridged {
  protected:
    // Runs the schema checker on the configurations and a state message.
    void expect_valid(const std::map<std::string, json> &configs, const json &state)
    {
        json all = json::object();
        for (const auto &[topic, payload] : configs)
            all[topic] = payload.dump();
        const std::string configs_file = dir.write("configs.json", all.dump());
        const std::string state_file = dir.write("state.json", state.dump());
        std::string out;
        const int status = run({QUENTAR_PYTHON, "-B", QUENTAR_DISCOVERY_CHECK, "--schema",
                                QUENTAR_DISCOVERY_SCHEMA, "--configs", configs_file, "--state",
                                state_file, "--state-topic", std::string(kBase) + "state"},
                               &out);
        EXPECT_EQ(status, 0) << out;
    }
    static std::string config_topic(const char *platform, const char *key)
    {
        return std::string("homeassistant/") + platform + "/" + kNode + "/" + key + "/config";
    }
};

// The 23 status items, 24 settings (the log-clearing register is not an
// entity), the two lifetime counters and 10 identity and network texts of the
// identity block; its model, firmware and MAC describe the device instead.
constexpr std::size_t kSensors = 59;
// With commands: 18 numbers, the MPPT mode's select, the save button and the
// "last command" sensor beside them.
constexpr std::size_t kWithCommands = kSensors + 21;

TEST_F(Discovery, SensorsFollowHomeAssistantsRules)
{
    auto ha = peer({"homeassistant/#", std::string(kBase) + "#"});
    start_service();
    const auto found = configs(*ha, kSensors);
    ASSERT_EQ(found.size(), kSensors) << service_log();
    const json state = next_state(*ha);
    ASSERT_TRUE(state.is_object());
    expect_valid(found, state);

    std::set<std::string> ids;
    for (const auto &[topic, c] : found) {
        SCOPED_TRACE(topic);
        EXPECT_EQ(topic.rfind("homeassistant/sensor/", 0), 0u);
        const std::string head = std::string("homeassistant/sensor/") + kNode + "/";
        const std::string key = topic.substr(head.size(), topic.size() - head.size() - 7);
        const std::string id = c.value("unique_id", "");
        EXPECT_EQ(id, "quentar_123456_" + key);
        EXPECT_TRUE(ids.insert(id).second);
        // Home Assistant 2025.10 and later: the entity id whole, no object_id.
        EXPECT_EQ(c.value("default_entity_id", ""), "sensor.garage_" + key);
        EXPECT_FALSE(c.contains("object_id"));
        EXPECT_EQ(c["device"]["identifiers"], json::array({kNode}));
        EXPECT_EQ(c["availability_topic"], std::string(kBase) + "availability");
        EXPECT_EQ(c["state_topic"], std::string(kBase) + "state");
    }
    // What a user sees: the values of the device page, diagnostics, and
    // raw registers disabled until enabled by hand.
    enum Shown { page, diagnostic, disabled };
    struct Expect {
        const char *key;
        const char *device_class;
        const char *state_class;  // "" none
        const char *unit;         // "" none
        Shown shown;
    };
    const Expect expected[] = {
        {"battery_voltage",       "voltage",     "measurement",      "V",   page      },
        {"output_current",        "current",     "measurement",      "A",   page      },
        {"output_power",          "power",       "measurement",      "W",   page      },
        {"battery_temperature",   "temperature", "measurement",      "°C", page      },
        {"energy_lifetime",       "energy",      "total_increasing", "kWh", page      },
        {"energy_today",          "energy",      "total_increasing", "kWh", page      },
 // Today's charge restarts at 0 like today's energy; Ah has no class.
        {"charge_today",          "",            "total_increasing", "Ah",  page      },
        {"charge_lifetime",       "",            "total_increasing", "Ah",  page      },
        {"charge_stage",          "enum",        "",                 "",    page      },
        {"fet_temperature",       "temperature", "measurement",      "°C", diagnostic},
        {"resting_reason",        "enum",        "",                 "",    diagnostic},
        {"battery_float_voltage", "voltage",     "measurement",      "V",   diagnostic},
        {"mppt_mode",             "enum",        "",                 "",    diagnostic},
        {"ip_address",            "",            "",                 "",    diagnostic},
        {"aux1_function",         "",            "measurement",      "",    disabled  },
        {"aux1_low_voltage",      "voltage",     "measurement",      "V",   disabled  },
        {"device_id",             "",            "",                 "",    disabled  },
        {"modbus_port",           "",            "",                 "",    disabled  },
    };
    for (const Expect &e : expected) {
        SCOPED_TRACE(e.key);
        const auto it = found.find(config_topic("sensor", e.key));
        ASSERT_NE(it, found.end());
        const json &c = it->second;
        EXPECT_EQ(c.value("device_class", ""), e.device_class);
        EXPECT_EQ(c.value("state_class", ""), e.state_class);
        EXPECT_EQ(c.value("unit_of_measurement", ""), e.unit);
        EXPECT_EQ(c.value("entity_category", ""), e.shown == page ? "" : "diagnostic");
        EXPECT_EQ(c.value("enabled_by_default", true), e.shown != disabled);
        if (std::string(e.device_class) != "enum") {
            EXPECT_EQ(c.value("value_template", ""), std::string("{{ value_json.") + e.key + " }}");
        }
    }
    // Not entities: the log-clearing register, and what the device block holds.
    for (const char *key :
         {"clear_logs_command", "device_model", "firmware_revision", "mac_address"})
        EXPECT_EQ(found.count(config_topic("sensor", key)), 0u) << key;
    // The device block carries what the controller says of itself; the live
    // page listens on loopback here, which no browser elsewhere reaches.
    const json &device = found.begin()->second["device"];
    EXPECT_EQ(device.value("name", ""), "garage");
    EXPECT_EQ(device.value("model", ""), "Quentar 250 TR");
    EXPECT_EQ(device.value("hw_version", ""), "Rev 3");
    EXPECT_EQ(device.value("sw_version", ""), "2971");
    EXPECT_FALSE(device.contains("configuration_url"));
    EXPECT_EQ(device["connections"], json::parse(R"([["mac","00:1A:2B:3C:4D:5E"]])"));
    // Values in SI units, as the simulator holds them.
    EXPECT_DOUBLE_EQ(state.value("battery_voltage", 0.0), 27.2);
    EXPECT_DOUBLE_EQ(state.value("energy_lifetime", 0.0), 98765);  // whole kWh, unscaled
    EXPECT_DOUBLE_EQ(state.value("battery_float_voltage", 0.0), 27.2);
    EXPECT_EQ(state.value("charge_stage", ""), "float");
    EXPECT_FALSE(state.value("ip_address", "").empty());
    // Enum states by the words a user would say; the state message keeps keys.
    const auto stage = found.at(config_topic("sensor", "charge_stage"));
    const json stages = json::parse(R"j(["Resting","Absorb","Bulk (MPPT)","Float","Float (MPPT)",
        "Equalize","Ravonel","Equalize (MPPT)"])j");
    EXPECT_EQ(stage["options"], stages);
    const auto reasons = found.at(config_topic("sensor", "resting_reason"))["options"];
    for (const char *name : {"Not resting", "Low light (5)", "Power transistor too hot"})
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), name), reasons.end()) << name;
    for (const json &r : reasons)
        EXPECT_EQ(r.get<std::string>().find('_'), std::string::npos) << r;
}

TEST_F(Discovery, CommandsAddNumbersASelectAndTheSaveButton)
{
    auto ha = peer({"homeassistant/#", std::string(kBase) + "#"});
    ServiceOptions o;
    o.commands = true;
    start_service(o);
    const auto found = configs(*ha, kWithCommands);
    ASSERT_EQ(found.size(), kWithCommands) << service_log();
    const json state = next_state(*ha);
    expect_valid(found, state);

    const json &flt = found.at(config_topic("number", "battery_float_voltage"));
    EXPECT_EQ(flt["command_topic"], std::string(kBase) + "set/battery_float_voltage");
    EXPECT_EQ(flt["unit_of_measurement"], "V");
    EXPECT_DOUBLE_EQ(flt.value("step", 0.0), 0.1);
    EXPECT_LT(flt.value("min", 99.0), 27.0);
    EXPECT_GT(flt.value("max", 0.0), 27.0);
    EXPECT_EQ(flt.value("entity_category", ""), "config");
    EXPECT_EQ(flt.value("default_entity_id", ""), "number.garage_battery_float_voltage");
    // The modes by name; the two undocumented codes are not offered.
    const json &mode = found.at(config_topic("select", "mppt_mode"));
    EXPECT_EQ(mode["options"], json::parse(R"(["U-Set Voc %, off","U-Set Voc %","Dynamic, off",
        "Dynamic","Wind track, off","Wind track","Legacy P&O, off","Legacy P&O","Solar, off",
        "Solar","Micro hydro, off","Micro hydro"])"));
    EXPECT_EQ(state.value("mppt_mode", ""), "on_solar");  // 11 in register 4164
    const json &save = found.at(config_topic("button", "save_eeprom"));
    EXPECT_EQ(save["command_topic"], std::string(kBase) + "set/save_eeprom");
    EXPECT_EQ(save.value("payload_press", ""), "PRESS");
    EXPECT_EQ(save.value("entity_category", ""), "config");
    // The outcome of commands, as a diagnostic sensor of its own topic.
    const json &last = found.at(config_topic("sensor", "last_command"));
    EXPECT_EQ(last["state_topic"], std::string(kBase) + "last_command");
    EXPECT_EQ(last["json_attributes_topic"], std::string(kBase) + "last_command");
    EXPECT_EQ(last.value("value_template", ""), "{{ value_json.result }}");
    EXPECT_EQ(last.value("entity_category", ""), "diagnostic");
    // Live values stay sensors (nothing to write there), and so do the
    // settings: their sensors keep entity id and history whether commands
    // are on or off; the number is an entity beside them.
    EXPECT_EQ(found.count(config_topic("sensor", "battery_voltage")), 1u);
    EXPECT_EQ(found.count(config_topic("number", "battery_voltage")), 0u);
    const json &sensor = found.at(config_topic("sensor", "battery_float_voltage"));
    EXPECT_EQ(sensor.value("default_entity_id", ""), "sensor.garage_battery_float_voltage");
    EXPECT_EQ(sensor.value("unique_id", ""), "quentar_123456_battery_float_voltage");
}

TEST_F(Discovery, RepublishedWithinTwoSecondsOfHomeAssistantComingOnline)
{
    auto ha = peer({"homeassistant/+/+/+/config", std::string(kBase) + "state"});
    ServiceOptions o;
    o.interval = "30";  // no sweep in between
    start_service(o);
    ASSERT_EQ(configs(*ha, kSensors).size(), kSensors) << service_log();
    ASSERT_TRUE(next_state(*ha, 0, 10s).is_object());
    const std::size_t before = ha->count();
    auto birth = peer({}, "home-assistant");
    ASSERT_TRUE(birth->publish_acked("homeassistant/status", "online"));
    const auto sent = Clock::now();
    const auto end = sent + 3s;
    while (ha->count() < before + kSensors + 1 && Clock::now() < end)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(ha->count(), before + kSensors + 1);
    const auto last = ha->messages()[before + kSensors].time;
    EXPECT_LT(last - sent, 2s);
    RecordProperty("republished_ms",
                   static_cast<int>(std::chrono::duration_cast<milliseconds>(last - sent).count()));
    // The entities' values come again within a second, long before the
    // next sweep.
    const json again = next_state(*ha, before, 1s);
    ASSERT_TRUE(again.is_object());
    EXPECT_DOUBLE_EQ(again.value("battery_voltage", 0.0), 27.2);
    // "offline" asks for nothing.
    const std::size_t after = ha->count();
    ASSERT_TRUE(birth->publish_acked("homeassistant/status", "offline"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ha->count(), after);
    // A Home Assistant that starts anew finds the state retained.
    auto fresh = peer({std::string(kBase) + "state"}, "home-assistant-restarted");
    const json retained = next_state(*fresh, 0, 1s);
    ASSERT_TRUE(retained.is_object());
    EXPECT_TRUE(fresh->messages().front().retain);
    EXPECT_EQ(retained.value("charge_stage", ""), "float");
}

TEST_F(Discovery, EntitiesNoLongerOfferedAreCleared)
{
    // What a newcomer subscribing now is handed as retained: platform of
    // each non-empty configuration, by topic.
    const auto retained = [&] {
        auto look = peer({"homeassistant/#"}, "fresh-look");
        // Until no more come for 200 ms (at most 3 s).
        std::size_t had = 0;
        for (int i = 0; i < 15 && (i == 0 || look->count() != had); ++i) {
            had = look->count();
            std::this_thread::sleep_for(200ms);
        }
        std::map<std::string, std::string> out;
        for (const Message &m : look->messages())
            if (m.retain && !m.payload.empty())
                out[m.topic] = m.topic.substr(14, m.topic.find('/', 14) - 14);
        return out;
    };
    const auto settles =
        [&](const std::function<bool(const std::map<std::string, std::string> &)> &ok) {
            for (int i = 0; i < 10; ++i)
                if (ok(retained()))
                    return true;
            return false;
        };
    // A configuration left by an older version goes at once...
    auto old = peer({}, "old-version");
    ASSERT_TRUE(
        old->publish_acked(config_topic("sensor", "retired_value"), R"({"name":"x"})", true));
    ServiceOptions o;
    o.commands = true;
    start_service(o);
    std::size_t seen = 0;
    EXPECT_TRUE(settles([&seen](const auto &r) {
        seen = r.size();
        return r.size() == kWithCommands && r.count(config_topic("sensor", "retired_value")) == 0;
    })) << seen
        << " configurations\n"
        << service_log();
    // ...and so do the numbers, the select and the button once commands
    // are off again.
    stop_service();
    start_service();
    EXPECT_TRUE(settles([](const auto &r) {
        std::set<std::string> platforms;
        for (const auto &entry : r)
            platforms.insert(entry.second);
        return r.size() == kSensors && platforms == std::set<std::string>{"sensor"};
    })) << service_log();
}

}  // namespace
