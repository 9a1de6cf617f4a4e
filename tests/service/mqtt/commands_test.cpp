// Writes from MQTT: off unless enabled; checked before anything is sent, so
// that of 1,000 random commands only the valid ones reach the controller;
// a valid one written, verified by its read-back and answered; the EEPROM
// save at most once per 10 minutes.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "bridged.h"
#include "emulator.h"

namespace {

using namespace mqtttest;
using namespace std::chrono_literals;

std::string result_topic(const std::string &key) { return std::string(kBase) + "result/" + key; }
std::string set_topic(const std::string &key) { return std::string(kBase) + "set/" + key; }

class Commands : public Bridged {
  protected:
    void SetUp() override
    {
        Bridged::SetUp();
        ServiceOptions o;
        o.commands = true;
        start_service(o);
        ha = peer({std::string(kBase) + "#"});
        ASSERT_NE(ha->wait(std::string(kBase) + "availability", "online", kStartup), nullptr)
            << service_log();
    }
    // Sends a command and waits for its answer.
    std::string command(const std::string &key, const std::string &payload, milliseconds limit = 5s)
    {
        const std::size_t from = ha->count();
        ha->publish(set_topic(key), payload);
        const auto m = ha->wait(result_topic(key), nullptr, limit, from);
        return m ? m->payload : "(no answer)";
    }
    std::unique_ptr<Peer> ha;
};

// Writable settings as the controller has them: register, and the register
// value per unit (tenths of volts and amps, milliseconds).
struct Setting {
    const char *key;
    int reg;
    int min_raw;
    int max_raw;
    int decimals;
};
constexpr Setting kSettings[] = {
    {"battery_float_voltage",    4150, 100,  700,   1},
    {"battery_absorb_voltage",   4149, 100,  700,   1},
    {"output_current_limit",     4148, 0,    1000,  1},
    {"ending_current",           4246, 0,    1000,  1},
    {"aux1_delay_time",          4167, 0,    65535, 3},
    {"aux1_zelvane_low_voltage", 4174, -700, 700,   1},
};

std::string decimal(int raw, int decimals)
{
    const int scale = decimals == 3 ? 1000 : 10;
    char text[32];
    std::snprintf(text, sizeof text, "%s%d.%0*d", raw < 0 ? "-" : "", std::abs(raw) / scale,
                  decimals, std::abs(raw) % scale);
    return text;
}

// 1,000 commands from a fixed seed: a few valid writes among wrong topics,
// read-only and unknown fields, values out of range or between steps, and
// payloads that are no number at all.
struct Generated {
    std::vector<std::pair<std::string, std::string>> commands;  // topic, payload
    std::vector<std::pair<int, std::vector<uint16_t>>> expected;
};

Generated generate(int count)
{
    std::mt19937 rng(20261224);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const char *garbage[] = {
        "",     " ",     "nan",   "inf",  "-inf",      "1e2",
        "0x1A", "27,5",  "27.0V", "++27", "--1",       ".",
        "-",    "27..0", "true",  "null", "{\"v\":1}", "27\n28",
        "٢٧",   "1e-1",  "+-1",   "27.",  " .5x",      "12345678901234567890123456789012345"};
    const char *read_only[] = {"battery_voltage",          "charge_stage", "energy_lifetime",
                               "aux2_zelvane_low_voltage", "device_id",    "aux1_mode"};
    const char *unknown[] = {"battery_floot_voltage", "Battery_float_voltage",  "float", "x",
                             "save_eeprom_now",       "battery_float_voltage_2"};
    const char *wrong_topics[] = {"quentar/shed/set/battery_float_voltage",
                                  "quentar/garage/sett/battery_float_voltage",
                                  "quentar/garage/set",
                                  "quentar/garage/battery_float_voltage",
                                  "quentar/garage/set/battery_float_voltage/extra",
                                  "quentar/garage/result/battery_float_voltage",
                                  "homeassistant/number/quentar_123456/battery_float_voltage/set"};
    Generated g;
    for (int i = 0; i < count; ++i) {
        const Setting &s = kSettings[pick(std::size(kSettings))];
        const int raw = std::uniform_int_distribution<int>(s.min_raw, s.max_raw)(rng);
        const int step_scale = s.decimals == 3 ? 1000 : 10;
        switch (pick(20)) {
        case 0:  // valid
            g.commands.emplace_back(set_topic(s.key), decimal(raw, s.decimals));
            g.expected.push_back({s.reg, {static_cast<uint16_t>(raw & 0xFFFF)}});
            break;
        case 1:
        case 2:  // just out of range, or far
            g.commands.emplace_back(
                set_topic(s.key),
                decimal(pick(2) ? s.max_raw + 1 + pick(3) * 1000 : s.min_raw - 1 - pick(3) * 1000,
                        s.decimals));
            break;
        case 3:  // between two steps
            g.commands.emplace_back(set_topic(s.key),
                                    decimal(raw, s.decimals) + std::to_string(1 + pick(9)));
            break;
        case 4:
        case 5:
        case 6:
        case 7:
            g.commands.emplace_back(set_topic(s.key), garbage[pick(std::size(garbage))]);
            break;
        case 8:
        case 9: {  // random bytes
            std::string bytes(static_cast<std::size_t>(1 + pick(40)), '\0');
            for (char &c : bytes)
                c = static_cast<char>(pick(256));
            bytes[0] = static_cast<char>(0x80 + pick(128));  // never a number
            g.commands.emplace_back(set_topic(s.key), bytes);
            break;
        }
        case 10:
        case 11:
            g.commands.emplace_back(set_topic(read_only[pick(std::size(read_only))]),
                                    decimal(raw, s.decimals));
            break;
        case 12:
        case 13:
            g.commands.emplace_back(set_topic(unknown[pick(std::size(unknown))]),
                                    decimal(raw, s.decimals));
            break;
        case 14:
        case 15:
            g.commands.emplace_back(wrong_topics[pick(std::size(wrong_topics))],
                                    decimal(raw, s.decimals));
            break;
        case 16:  // a mode by its label or code instead of its state key
            g.commands.emplace_back(set_topic("mppt_mode"), pick(2) ? "ON - SOLAR" : "11");
            break;
        case 17:  // the save button pressed wrongly
            g.commands.emplace_back(set_topic("save_eeprom"), pick(2) ? "press" : "1");
            break;
        default: {  // a whole number: valid only where it lies in range
            const long long whole = static_cast<long long>(raw) * step_scale / 10;
            const long long as_raw = whole * step_scale;
            g.commands.emplace_back(set_topic(s.key), std::to_string(whole));
            if (as_raw >= s.min_raw && as_raw <= s.max_raw)
                g.expected.push_back({s.reg, {static_cast<uint16_t>(as_raw & 0xFFFF)}});
            break;
        }
        }
    }
    return g;
}

TEST_F(Commands, OfAThousandRandomOnlyTheValidOnesReachTheController)
{
    const Generated g = generate(1000);
    ASSERT_GE(g.expected.size(), 20u);  // the seed gives valid ones among them
    sim.clear_events();
    for (const auto &[topic, payload] : g.commands)
        ha->publish_bytes(topic, payload);
    // Commands are handled in order: once this last one (on a field the
    // random ones leave alone) is answered, every one before it has been.
    EXPECT_EQ(command("battery_rebulk_voltage", "25.0", 60s), "ok") << service_log();
    auto expected = g.expected;
    expected.push_back({4249, {250}});
    EXPECT_EQ(writes(sim.requests()), expected);
    std::size_t ok = 0;
    std::size_t answers = 0;
    const std::string results = std::string(kBase) + "result";
    for (const Message &m : ha->messages()) {
        ok += m.topic.rfind(results + "/", 0) == 0 && m.payload == "ok";
        answers += m.topic == results || m.topic.rfind(results + "/", 0) == 0;
    }
    EXPECT_EQ(ok, expected.size());
    // Every command on the service's command topics got an answer (the
    // last one, sent above, among them); the test's own messages to a
    // result topic are seen there too.
    std::size_t sent = 1;
    for (const auto &command : g.commands)
        sent += command.first.rfind(std::string(kBase) + "set/", 0) == 0 ||
                command.first == std::string(kBase) + "set" ||
                command.first.rfind(results + "/", 0) == 0;
    EXPECT_EQ(answers, sent);
    EXPECT_TRUE(service->wait(0ms) < 0) << "the service died: " << service_log();
}

// Keys from which no result topic can be formed are answered too, on the
// one fixed topic, in order, each naming the key it answers.
TEST_F(Commands, EveryCommandIsAnsweredAlsoWhereItsKeyFormsNoTopic)
{
    const std::string fixed = std::string(kBase) + "result";
    const std::string long_key(65, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {set_topic("Battery_Float_Voltage"), "refused: 'Battery_Float_Voltage' is not a field key"},
        {set_topic("x.y"),                   "refused: 'x.y' is not a field key"                  },
        {set_topic("\xc3\xa4"),              "refused: '\\xC3\\xA4' is not a field key"           },
        {set_topic(long_key),                "refused: '" + long_key.substr(0,                      64) + "... (65 bytes)' is not"},
        {set_topic("battery_float_voltage/x"),                                  "refused: 'battery_float_voltage/x' is not"                                                   },
    };
    for (const auto &[topic, answer] : cases)
        ha->publish(topic, "27.0");
    // Answered in order; the last one is known once a valid command sent
    // after them is answered.
    EXPECT_EQ(command("battery_rebulk_voltage", "25.0"), "ok") << service_log();
    std::vector<std::string> got;
    for (const Message &m : ha->messages())
        if (m.topic == fixed)
            got.push_back(m.payload);
    ASSERT_EQ(got.size(), std::size(cases)) << service_log();
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].rfind(cases[i].second, 0), 0u) << got[i];
    EXPECT_EQ(writes(sim.requests()), (std::vector<std::pair<int, std::vector<uint16_t>>>{
                                          {4249, {250}}
    }));
}

TEST_F(Commands, AWriteIsVerifiedByItsReadBackAndAnswered)
{
    // On the password write, the faults for the requests after it.
    const auto after_password = [this](const std::vector<qsim::Fault> &faults) {
        on_request([this, faults, armed = true](const qsim::Event &e) mutable {
            if (armed && e.function == 16 && e.address + 1 == 20492) {
                armed = false;
                for (const qsim::Fault &f : faults)
                    sim.push_fault(f);
            }
        });
    };
    struct Case {
        const char *what;
        std::vector<qsim::Fault> faults;
        const char *payload;
        std::string answer;
        uint16_t stored;  // register 4150 afterwards
    };
    const Case cases[] = {
        {"taken",                {},                                                            "27.6", "ok",                                                                        276},
        {"reads back otherwise",
         {{qsim::Fault::Kind::Pass, 0, 0, 0, 1}, {qsim::Fault::Kind::ReadValue, 0, 0, 271, 2}},
         "27.8",                                                                                        "mismatch: wrote 27.8 V, reads 27.1 V",
         278                                                                                                                                                                            },
        {"refused",
         {{qsim::Fault::Kind::RefuseWrite}},
         "26.0",                                                                                        "refused: the controller refused the write: Error While Writing to Quentar",
         278                                                                                                                                                                            },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        after_password(c.faults);
        const std::size_t from = ha->count();
        const std::size_t logged_from = service->line_count();
        EXPECT_EQ(command("battery_float_voltage", c.payload), c.answer);
        EXPECT_EQ(sim.get(4150), c.stored);
        // The state shows the register as it is now, at once, not at the
        // next settings sweep.
        const double now = c.stored / 10.0;
        const auto m = ha->wait(std::string(kBase) + "state", nullptr, 2s, from);
        ASSERT_NE(m, nullptr);
        bool shown = false;
        for (int i = 0; i < 10 && !shown; ++i) {
            const auto s = next_state(*ha, from + static_cast<std::size_t>(i), 1s);
            shown = s.is_object() && s.value("battery_float_voltage", 0.0) == now;
        }
        EXPECT_TRUE(shown);
        const std::string logged = std::string("mqtt write battery_float_voltage: ");
        EXPECT_GE(service->wait_for_text(logged, 2s, logged_from), 0);
        EXPECT_GE(service->wait_for_text(c.answer, 2s, logged_from), 0) << service_log();
    }
    on_request(nullptr);
}

TEST_F(Commands, EachOutcomeReachesTheLastCommandEntityAndARefusalShowsTheControllersValue)
{
    struct Case {
        const char *key;
        const char *payload;
        const char *answer_starts;
        bool written;
    };
    const Case cases[] = {
        {"battery_float_voltage", "27.4",    "ok",                                   true },
        {"battery_float_voltage", "99",      "refused: ",                            false},
        {"battery_float_voltage", "27.45",   "refused: ",                            false}, // off the step
        {"mppt_mode",             "Solar",   "ok",                                   true }, // by its name
        {"mppt_mode",             "mode_6x", "refused: not one of the states",       false},
        {"save_eeprom",           "press",   "refused: the save button takes PRESS", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.payload);
        const std::size_t from = ha->count();
        const std::string answer = command(c.key, c.payload, 10s);
        EXPECT_EQ(answer.rfind(c.answer_starts, 0), 0u) << answer;
        const auto last = ha->wait(std::string(kBase) + "last_command", nullptr, 2s, from);
        ASSERT_NE(last, nullptr);
        const auto j = nlohmann::json::parse(last->payload, nullptr, false);
        EXPECT_EQ(j, nlohmann::json({
                         {"key",    c.key },
                         {"result", answer}
        }))
            << last->payload;
        if (c.written || std::string(c.key) != "battery_float_voltage")
            continue;
        // Home Assistant's number showed the value asked for: the state with
        // the one the controller holds comes at once. A state the broker was
        // still owed from before may come first (states wait, newest kept,
        // while answers go out).
        const auto answered = Clock::now();
        const double held = sim.get(4150) / 10.0;
        const auto shown = [&] {
            const std::vector<Message> all = ha->messages();
            for (std::size_t i = from; i < all.size(); ++i) {
                if (all[i].topic != std::string(kBase) + "state")
                    continue;
                const auto state = nlohmann::json::parse(all[i].payload, nullptr, false);
                if (state.is_object() && state.value("battery_float_voltage", 0.0) == held)
                    return true;
            }
            return false;
        };
        // At once: within a second, or three under the emulator, whose
        // slowness on a small machine is no fault of the service's.
        const auto at_once = qtest::emulated() ? 3s : 1s;
        bool seen = shown();
        while (!seen && Clock::now() - answered < at_once) {
            std::this_thread::sleep_for(10ms);
            seen = shown();
        }
        EXPECT_TRUE(seen) << "no state with " << held << " V in time";
    }
    EXPECT_EQ(sim.get(4150), 274);
    EXPECT_EQ(sim.get(4164), 11);
    // Retained: a Home Assistant that starts later shows the last outcome.
    auto later = peer({std::string(kBase) + "last_command"}, "home-assistant-later");
    const auto kept = later->wait(std::string(kBase) + "last_command", nullptr, 2s);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->retain);
    EXPECT_EQ(nlohmann::json::parse(kept->payload, nullptr, false)["key"], "save_eeprom");
}

TEST_F(Commands, AModeIsWrittenAfterTheControllersPause)
{
    sim.clear_events();
    EXPECT_EQ(command("mppt_mode", "on_dynamic", 10s), "ok");
    EXPECT_EQ(sim.get(4164), 3);
    // The controller needs 2 s after a mode change before it is read back.
    qsim::Clock::time_point wrote{}, read{};
    for (const qsim::Event &e : sim.requests()) {
        if (e.address + 1 != 4164)
            continue;
        if (e.function == 6)
            wrote = e.time;
        else if (e.function == 3 && wrote != qsim::Clock::time_point{} &&
                 read == qsim::Clock::time_point{})
            read = e.time;
    }
    EXPECT_GE(read - wrote, 2000ms);
    EXPECT_LT(read - wrote, 4000ms);
}

double sweeps_in(const std::string &metrics)
{
    const std::size_t at = metrics.find("\nquentar_sweeps_total{");
    if (at == std::string::npos)
        return -1;
    return std::strtod(metrics.c_str() + metrics.find("} ", at) + 2, nullptr);
}

// Commands beyond the jobs the poll thread takes are answered "refused:
// busy", and sweeps keep their schedule through a flood of valid ones.
TEST_F(Commands, AFloodIsAnsweredBusyAndSweepsKeepTheirSchedule)
{
    struct Flood {
        const char *key;
        const char *values[2];
        int count;
        std::size_t least_busy;
        bool timed;  // mode changes cost the controller's pause each: no sweep count
    };
    const Flood floods[] = {
        {"battery_float_voltage", {"27.3", "27.4"},           3000, 1,   true },
        {"mppt_mode",             {"on_dynamic", "on_solar"}, 200,  150, false},
    };
    for (const Flood &f : floods) {
        SCOPED_TRACE(f.key);
        const std::size_t from = ha->count();
        const auto answers = [&](const char *payload) {
            std::size_t n = 0;
            const std::vector<Message> all = ha->messages();
            for (std::size_t i = from; i < all.size(); ++i)
                n += all[i].topic == result_topic(f.key) && all[i].payload == payload;
            return n;
        };
        const double before = sweeps_in(http_get("/metrics"));
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < f.count; ++i)
            ha->publish(set_topic(f.key), f.values[i % 2]);
        for (int i = 0; i < 250 && answers("refused: busy") < f.least_busy; ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_GE(answers("refused: busy"), f.least_busy);
        if (!f.timed)
            continue;
        std::this_thread::sleep_until(start + 3s);
        const double after = sweeps_in(http_get("/metrics"));
        // Ten in 3 s at 0.3 s apart; a few may be late by a job.
        EXPECT_GE(after - before, 6) << before << " -> " << after;
        EXPECT_GE(answers("ok"), 1U);
    }
    EXPECT_TRUE(service->wait(0ms) < 0) << "the service died: " << service_log();
}

TEST_F(Commands, TheEepromIsSavedAtMostOncePerTenMinutes)
{
    // A press whose save never reached the controller does not count.
    sim.push_fault({qsim::Fault::Kind::RefuseWrite});  // the password write
    EXPECT_EQ(command("save_eeprom", "PRESS"),
              "refused: the controller did not take the write-lock password");
    EXPECT_EQ(sim.eeprom_saves(), 0);
    EXPECT_EQ(command("save_eeprom", "PRESS"), "ok");
    EXPECT_EQ(sim.eeprom_saves(), 1);
    const std::string again = command("save_eeprom", "PRESS");
    EXPECT_EQ(again.rfind("refused: the EEPROM was saved 0 min 0", 0), 0u) << again;
    EXPECT_NE(again.find("the next save is allowed in 9 min"), std::string::npos) << again;
    EXPECT_EQ(sim.eeprom_saves(), 1);
    int saves = 0;
    for (const auto &w : writes(sim.requests()))
        saves += w.first == 4160;
    EXPECT_EQ(saves, 1);
}

class CommandsOff : public Bridged {};

TEST_F(CommandsOff, NothingIsWrittenOrAnswered)
{
    start_service();
    auto ha = peer({std::string(kBase) + "#"});
    ASSERT_NE(ha->wait(std::string(kBase) + "availability", "online", kStartup), nullptr);
    sim.clear_events();
    ha->publish(set_topic("battery_float_voltage"), "27.6");
    ha->publish(set_topic("save_eeprom"), "PRESS");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(writes(sim.requests()).empty());
    EXPECT_EQ(sim.get(4150), 272);
    for (const Message &m : ha->messages())
        EXPECT_EQ(m.topic.find("/result/"), std::string::npos) << m.topic;
}

TEST_F(CommandsOff, AWrongWriteLockPasswordIsReported)
{
    write_password_file = dir.write("wrong.password", "1234\n");
    ServiceOptions o;
    o.commands = true;
    start_service(o);
    auto ha = peer({std::string(kBase) + "#"});
    ASSERT_NE(ha->wait(std::string(kBase) + "availability", "online", kStartup), nullptr);
    ha->publish(set_topic("battery_float_voltage"), "27.6");
    const auto m = ha->wait(result_topic("battery_float_voltage"), nullptr, 5s);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->payload.rfind("refused: ", 0), 0u) << m->payload;
    EXPECT_EQ(sim.get(4150), 272);
}

}  // namespace
