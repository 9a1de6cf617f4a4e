// Command topics and payloads as the service checks them before anything is
// sent: which are taken, with the register value they give, and which are
// refused, with the reason the answer carries.
#include <gtest/gtest.h>

#include "mqtt/commands.h"

namespace {

// One row of the table: a topic and payload go in, and the other fields say what must come out of
// check_command. The test below walks the rows in a loop against a single layout and set of
// writable keys, so a new case needs only a new row.
struct Case {
    const char *topic;
    const char *payload;
    bool ok;
    // A negative value is stored as its 16-bit pattern: "-1.5" at one decimal is -15, so 65536 -
    // 15 = 65521. It is compared only for taken register writes; in refused rows and the
    // save_eeprom row the 0 is a filler.
    int raw;             // taken: the register value (16-bit two's complement)
    // A refusal can still have a key: "battery_voltage" is well formed though not writable, so its
    // answer goes to that key. It is empty where the topic is not a command topic or its last part
    // cannot be a field key.
    const char *key;     // where the answer goes ("" nowhere)
    // Matched as a substring, so a row pins only the words that tell its refusal from the others.
    // Taken rows leave it empty and it is not looked at.
    const char *reason;  // refused: a part of the reason
};

// clang-format off
// (a table of cases; the columns line up for review)
const Case kCases[] = {
    {"quentar/garage/set/battery_float_voltage", "27.6",    true,  276,   "battery_float_voltage", ""},
    {"quentar/garage/set/battery_float_voltage", "+27",     true,  270,   "battery_float_voltage", ""},
    {"quentar/garage/set/battery_float_voltage", " 27.5\n", true,  275,   "battery_float_voltage", ""},
    {"quentar/garage/set/battery_float_voltage", "27.60",   true,  276,   "battery_float_voltage", ""},
    {"quentar/garage/set/aux1_zelvane_low_voltage", "-1.5", true,  65521, "aux1_zelvane_low_voltage", ""},
    {"quentar/garage/set/aux1_delay_time",       "1.234",   true,  1234,  "aux1_delay_time",       ""},
    {"quentar/garage/set/mppt_mode",             "on_dynamic", true, 3,   "mppt_mode",             ""},
    {"quentar/garage/set/mppt_mode",             "Dynamic", true,  3,     "mppt_mode",             ""},  // Home Assistant's option
    {"quentar/garage/set/mppt_mode",             "Solar, off", true, 10,  "mppt_mode",             ""},
    {"quentar/garage/set/mppt_mode",             "solar",   false, 0, "mppt_mode", "not one of the states"},
    {"quentar/garage/set/battery_float_voltage", "27.65",   false, 0, "battery_float_voltage", "multiple of 0.1"},
    {"quentar/garage/set/battery_float_voltage", "80",      false, 0, "battery_float_voltage", "outside"},
    {"quentar/garage/set/battery_float_voltage", "-1",      false, 0, "battery_float_voltage", "outside"},
    {"quentar/garage/set/battery_float_voltage", "+-1",     false, 0, "battery_float_voltage", "not a decimal number"},
    {"quentar/garage/set/battery_float_voltage", "-+1",     false, 0, "battery_float_voltage", "not a decimal number"},
    {"quentar/garage/set/battery_float_voltage", "27.",     false, 0, "battery_float_voltage", "not a decimal number"},
    {"quentar/garage/set/battery_float_voltage", ".5",      false, 0, "battery_float_voltage", "not a decimal number"},
    {"quentar/garage/set/battery_float_voltage", "2.7e1",   false, 0, "battery_float_voltage", "not a decimal number"},
    {"quentar/garage/set/battery_float_voltage", "0x1b",    false, 0, "battery_float_voltage", "not a decimal number"},
    {"quentar/garage/set/battery_float_voltage", "nan",     false, 0, "battery_float_voltage", "not a decimal number"},
    {"quentar/garage/set/battery_float_voltage", "",        false, 0, "battery_float_voltage", "not a decimal number"},
    {"quentar/garage/set/battery_float_voltage", "27 V",    false, 0, "battery_float_voltage", "not a decimal number"},
    {"quentar/garage/set/battery_float_voltage", "000000000000000000000000000000027", false, 0, "battery_float_voltage", "too long"},
    {"quentar/garage/set/mppt_mode",             "ON - SOLAR", false, 0, "mppt_mode",          "not one of the states"},
    {"quentar/garage/set/mppt_mode",             "11",      false, 0, "mppt_mode",             "not one of the states"},
    {"quentar/garage/set/battery_voltage",       "27.0",    false, 0, "battery_voltage",       "not writable"},
    {"quentar/garage/set/tremalo",               "1",       false, 0, "tremalo",               "not writable here"},
    {"quentar/garage/set/no_such_field",         "1",       false, 0, "no_such_field",         "unknown field"},
    {"quentar/garage/set/save_eeprom",           "PRESS",   true,  0, "save_eeprom",           ""},
    {"quentar/garage/set/save_eeprom",           "press",   false, 0, "save_eeprom",           "PRESS"},
    {"quentar/garage/set/Battery_Float_Voltage", "27.0",    false, 0, "",                      "'Battery_Float_Voltage' is not a field key"},
    {"quentar/garage/set/x.y",                   "27.0",    false, 0, "",                      "'x.y' is not a field key"},
    {"quentar/garage/set/\xc3\xa4",              "27.0",    false, 0, "",                      "'\\xC3\\xA4' is not a field key"},
    {"quentar/garage/set/battery_float_voltage/x", "27.0",  false, 0, "",                      "not a field key"},
    {"quentar/garage/set/",                      "27.0",    false, 0, "",                      "not a field key"},
    {"quentar/garage/set",                       "27.0",    false, 0, "",                      "not a command topic"},
    {"quentar/shed/set/battery_float_voltage",   "27.0",    false, 0, "",                      "not a command topic"},
};
// clang-format on

TEST(CommandCheck, TakesOnlyWhatTheFieldAllows)
{
    qd::MqttLayout layout;
    // Only the device is set; the "quentar" part of the topics comes from the layout's defaults.
    // The "shed" row is refused because its device differs from this one.
    layout.device = "garage";
    // Holds the keys the taken register writes need. battery_voltage and tremalo are left out on
    // purpose, as their rows expect "not writable"; save_eeprom is taken without being listed.
    const std::set<std::string, std::less<>> writable = {
        "battery_float_voltage", "aux1_zelvane_low_voltage", "aux1_delay_time", "mppt_mode"};
    for (const Case &c : kCases) {
        // Names the row in each failure below, since all rows share the same lines of code.
        SCOPED_TRACE(std::string(c.topic) + " <- '" + c.payload + "'");
        const qd::Checked r = qd::check_command(layout, writable, c.topic, c.payload);
        // EXPECT rather than ASSERT, so one bad row does not hide the results of those after it.
        // The reason is printed to show why a row was refused unexpectedly.
        EXPECT_EQ(r.ok, c.ok) << r.reason;
        EXPECT_EQ(r.key, c.key);
        // The save_eeprom press is taken too but is not a register write, so it has no raw value
        // to compare.
        if (c.ok && r.command.kind == qd::Command::Kind::write) {
            EXPECT_EQ(r.command.raw, c.raw);
        }
        if (!c.ok) {
            EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
        }
    }
}

// Kept apart from the table because its payloads are C strings, which would end at the first NUL
// and never show the bytes after it.
TEST(CommandCheck, ANulByteIsRefused)
{
    qd::MqttLayout layout;
    layout.device = "garage";
    const std::set<std::string, std::less<>> writable = {"battery_float_voltage"};
    // The length is given because the constructor without it would stop after "27.0". The literal
    // is split so that the 5 is not read as part of the octal escape: "\05" would be one byte,
    // where six are wanted.
    const std::string payload("27.0\0"
                              "5",
                              6);
    const qd::Checked r =
        qd::check_command(layout, writable, "quentar/garage/set/battery_float_voltage", payload);
    EXPECT_FALSE(r.ok);
    // The whole reason is compared, so a refusal as "not a decimal number" would not pass: the NUL
    // must be recognised as such.
    EXPECT_EQ(r.reason, "value holds a NUL byte");
    // Also where the rest would read as a value.
    for (const std::string &nul : {std::string("27.0\0", 5), std::string("\0"
                                                                         "27.0",
                                                                         5)}) {
        // The two payloads are five bytes each, with the NUL last and then first. Cut at the NUL,
        // the first would read as a valid 27.0; with the NUL skipped, so would the second.
        const qd::Checked c =
            qd::check_command(layout, writable, "quentar/garage/set/battery_float_voltage", nul);
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.reason, "value holds a NUL byte");
    }
}

}  // namespace
