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
        const int status =
            run({QUENTAR_PYTHON, "-B", QUENTAR_DISCOVERY_CHECK, "--schema",
                 QUENTAR_DISCOVERY_SCHEMA, "--configs", configs_file, "--state", state_file},
                &out);
        EXPECT_EQ(status, 0) << out;
    }
    static std::string config_topic(const char *platform, const char *key)
    {
        return std::string("homeassistant/") + platform + "/" + kNode + "/" + key + "/config";
    }
};

// The 23 status items, the 25 settings and the two lifetime counters of the
// identity block; the other identity items describe the device.
constexpr std::size_t kSensors = 50;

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
        const std::string id = c.value("unique_id", "");
        EXPECT_EQ(id.rfind("quentar_123456_", 0), 0u);
        EXPECT_TRUE(ids.insert(id).second);
        EXPECT_EQ(c["device"]["identifiers"], json::array({kNode}));
        EXPECT_EQ(c["availability_topic"], std::string(kBase) + "availability");
        EXPECT_EQ(c["state_topic"], std::string(kBase) + "state");
    }
    struct Expect {
        const char *key;
        const char *device_class;
        const char *state_class;  // "" none
        const char *unit;         // "" none
    };
    const Expect expected[] = {
        {"battery_voltage",     "voltage",     "measurement",      "V"  },
        {"output_current",      "current",     "measurement",      "A"  },
        {"output_power",        "power",       "measurement",      "W"  },
        {"battery_temperature", "temperature", "measurement",      "°C"},
        {"energy_lifetime",     "energy",      "total_increasing", "kWh"},
        {"energy_today",        "energy",      "total_increasing", "kWh"},
        {"charge_stage",        "enum",        "",                 ""   },
    };
    for (const Expect &e : expected) {
        SCOPED_TRACE(e.key);
        const auto it = found.find(config_topic("sensor", e.key));
        ASSERT_NE(it, found.end());
        const json &c = it->second;
        EXPECT_EQ(c.value("device_class", ""), e.device_class);
        EXPECT_EQ(c.value("state_class", ""), e.state_class);
        EXPECT_EQ(c.value("unit_of_measurement", ""), e.unit);
        EXPECT_EQ(c.value("value_template", ""), std::string("{{ value_json.") + e.key + " }}");
    }
    // The device block carries what the controller says of itself.
    const json &device = found.begin()->second["device"];
    EXPECT_EQ(device.value("name", ""), "garage");
    EXPECT_FALSE(device.value("model", "").empty());
    EXPECT_FALSE(device.value("sw_version", "").empty());
    EXPECT_EQ(device["connections"], json::parse(R"([["mac","00:1A:2B:3C:4D:5E"]])"));
    // Values in SI units, as the simulator holds them.
    EXPECT_DOUBLE_EQ(state.value("battery_voltage", 0.0), 27.2);
    EXPECT_DOUBLE_EQ(state.value("energy_lifetime", 0.0), 98765);  // whole kWh, unscaled
    EXPECT_DOUBLE_EQ(state.value("battery_float_voltage", 0.0), 27.2);
    EXPECT_EQ(state.value("charge_stage", ""), "float");
    const auto stage = found.at(config_topic("sensor", "charge_stage"));
    EXPECT_NE(std::find(stage["options"].begin(), stage["options"].end(), "float"),
              stage["options"].end());
}

TEST_F(Discovery, CommandsAddNumbersASelectAndTheSaveButton)
{
    auto ha = peer({"homeassistant/#", std::string(kBase) + "#"});
    ServiceOptions o;
    o.commands = true;
    start_service(o);
    const auto found = configs(*ha, kSensors + 1);
    ASSERT_EQ(found.size(), kSensors + 1) << service_log();
    const json state = next_state(*ha);
    expect_valid(found, state);

    const json &flt = found.at(config_topic("number", "battery_float_voltage"));
    EXPECT_EQ(flt["command_topic"], std::string(kBase) + "set/battery_float_voltage");
    EXPECT_EQ(flt["unit_of_measurement"], "V");
    EXPECT_DOUBLE_EQ(flt.value("step", 0.0), 0.1);
    EXPECT_LT(flt.value("min", 99.0), 27.0);
    EXPECT_GT(flt.value("max", 0.0), 27.0);
    const json &mode = found.at(config_topic("select", "mppt_mode"));
    EXPECT_NE(std::find(mode["options"].begin(), mode["options"].end(), "on_solar"),
              mode["options"].end());
    EXPECT_EQ(state.value("mppt_mode", ""), "on_solar");  // 11 in register 4164
    const json &save = found.at(config_topic("button", "save_eeprom"));
    EXPECT_EQ(save["command_topic"], std::string(kBase) + "set/save_eeprom");
    EXPECT_EQ(save.value("payload_press", ""), "PRESS");
    // Live values stay sensors: nothing to write there.
    EXPECT_EQ(found.count(config_topic("sensor", "battery_voltage")), 1u);
    EXPECT_EQ(found.count(config_topic("sensor", "battery_float_voltage")), 0u);
}

TEST_F(Discovery, RepublishedWithinTwoSecondsOfHomeAssistantComingOnline)
{
    auto ha = peer({"homeassistant/+/+/+/config"});
    start_service();
    ASSERT_EQ(configs(*ha, kSensors).size(), kSensors) << service_log();
    const std::size_t before = ha->count();
    auto birth = peer({}, "home-assistant");
    ASSERT_TRUE(birth->publish_acked("homeassistant/status", "online"));
    const auto sent = Clock::now();
    const auto end = sent + 3s;
    while (ha->count() < before + kSensors && Clock::now() < end)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(ha->count(), before + kSensors);
    const auto last = ha->messages()[before + kSensors - 1].time;
    EXPECT_LT(last - sent, 2s);
    RecordProperty("republished_ms",
                   static_cast<int>(std::chrono::duration_cast<milliseconds>(last - sent).count()));
    // "offline" asks for nothing.
    ASSERT_TRUE(birth->publish_acked("homeassistant/status", "offline"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ha->count(), before + kSensors);
}

TEST_F(Discovery, EntitiesNoLongerOfferedAreCleared)
{
    // What a newcomer subscribing now is handed as retained: platform of
    // each non-empty configuration, by topic.
    const auto retained = [&] {
        auto look = peer({"homeassistant/#"}, "fresh-look");
        std::this_thread::sleep_for(300ms);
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
    EXPECT_TRUE(settles([](const auto &r) {
        return r.size() == kSensors + 1 && r.count(config_topic("sensor", "retired_value")) == 0;
    })) << service_log();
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
