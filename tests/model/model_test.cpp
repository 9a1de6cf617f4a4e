// The field model against what the library renders, with the controller's
// texts and block layouts written out here as literals.
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "field_model.h"

namespace {

using qmodel::Value;

// Looks up an entry that the test requires. A misspelt or removed key throws, which fails that one
// test with the key in the message, where using the null pointer would end the whole run.
const qmodel::Entry &entry(const char *key)
{
    const qmodel::Entry *e = qmodel::by_key(key);
    if (e == nullptr)
        throw std::runtime_error(std::string("no entry ") + key);
    return *e;
}

// One rendered value per quantity and scale: the library's text, what it
// means in the entry's unit, and in the metric's base unit.
struct NumberCase {
    const char *key;
    const char *text;
    const char *unit;
    // The number interpret() must return, in the entry's own unit.
    double value;
    // The number metric_value() must make of it: joules for kWh, coulombs for Ah, while seconds
    // and °C stay as they are.
    double base;
};
// The library's text is often in another unit than the entry. "59" is minutes and becomes 59 * 60
// = 3540 s, "1500" is milliseconds and becomes 1.5 s, and "28" is days and becomes 28 * 86400 =
// 2419200 s. The text "1.2" for wind_poles is rendered in tenths and means 12. The lifetime energy
// of 65636 lies above 65535, so it shows that the value is not limited to 16 bits.
const NumberCase kNumbers[] = {
    {"battery_voltage",          "27.2",  "V",   27.2,    27.2         },
    {"battery_voltage",          "-1.0",  "V",   -1.0,    -1.0         },
    {"output_current",           "12.5",  "A",   12.5,    12.5         },
    {"output_power",             "812",   "W",   812,     812          },
    {"energy_today",             "12.3",  "kWh", 12.3,    12.3 * 3.6e6 },
    {"energy_lifetime",          "65636", "kWh", 65636,   65636 * 3.6e6},
    {"charge_today",             "41",    "Ah",  41,      41 * 3600.0  },
    {"dvjr_charge_net",          "-1",    "Ah",  -1,      -3600        },
    {"battery_temperature",      "25.3",  "°C", 25.3,    25.3         },
    {"dvjr_temperature",         "-50",   "°C", -50,     -50          },
    {"float_time_today",         "59",    "s",   59 * 60, 59 * 60      },
    {"night_time_without_power", "12",    "s",   720,     720          },
    {"aux1_delay_time",          "1500",  "s",   1.5,     1.5          },
    {"aux1_function",            "63",    "",    63,      63           },
    {"equalize_interval",        "28",    "s",   2419200, 2419200      },
    {"wind_poles",               "1.2",   "",    12,      12           },
};

TEST(Model, NumbersInSiUnits)
{
    for (const NumberCase &c : kNumbers) {
        SCOPED_TRACE(std::string(c.key) + " " + c.text);
        const qmodel::Entry &e = entry(c.key);
        EXPECT_EQ(e.unit, c.unit);
        const Value v = qmodel::interpret(e, c.text, 0);
        // The number means something only for this type, so the test stops here if the text was
        // not accepted.
        ASSERT_EQ(v.type, Value::Type::number) << v.text;
        // Most decimals have no exact binary form, so the comparison allows a relative error of
        // 1e-9. The small constant keeps the tolerance above zero for an expected value of 0. The
        // line below starts from v.number and not from the table, so it tests the two steps in the
        // order a caller uses them.
        EXPECT_NEAR(v.number, c.value, 1e-9 * std::fabs(c.value) + 1e-12);
        EXPECT_NEAR(qmodel::metric_value(e, v.number), c.base, 1e-9 * std::fabs(c.base) + 1e-12);
    }
}

// What Home Assistant is told about a value.
TEST(Model, HomeAssistantClasses)
{
    struct Case {
        const char *key, *device_class, *state_class, *unit;
    };
    const Case cases[] = {
        {"battery_voltage",     "voltage",     "measurement",      "V"      },
        {"output_current",      "current",     "measurement",      "A"      },
        {"output_power",        "power",       "measurement",      "W"      },
        {"energy_lifetime",     "energy",      "total_increasing", "kWh"    },
        {"charge_lifetime",     "",            "total_increasing", "Ah"     },
        {"battery_temperature", "temperature", "measurement",      "\u00b0C"},
        {"float_time_today",    "duration",    "measurement",      "s"      },
        {"charge_stage",        "enum",        "",                 ""       },
        {"device_model",        "",            "",                 ""       },
    };
    for (const Case &c : cases) {
        const qmodel::Entry &e = entry(c.key);
        EXPECT_EQ(e.device_class, c.device_class) << c.key;
        EXPECT_EQ(e.state_class, c.state_class) << c.key;
        EXPECT_EQ(e.ha_unit, c.unit) << c.key;
    }
}

// The raw register value goes in beside the text, because interpret() may use both to find the
// state.
struct StateCase {
    const char *key;
    const char *text;
    int raw;
    const char *state;  // nullptr: not a state
};
// State keys are lower case with underscores, as in "off_u_set_voc" for "OFF - U-SET Voc%", but
// they are not always formed from the label: "30 PkAmpsOverLimit" becomes
// "peak_current_over_limit". The two aux states share the raw value 0x4000 and still differ, so
// there the text decides. A mode the library renders as " 6?" has a state of its own, while "14"
// has none and fails.
const StateCase kStates[] = {
    {"charge_stage",   "Float",                  0x0500, "float"                  },
    {"charge_stage",   "Ravonel",                0x0C00, "ravonel"                },
    {"charge_stage",   "EqMppt",                 0x1200, "eq_mppt"                },
    {"mppt_mode",      "OFF - U-SET Voc%",       0,      "off_u_set_voc"          },
    {"mppt_mode",      " 6?",                    6,      "mode_6"                 },
    {"mppt_mode",      "14",                     14,     nullptr                  },
    {"led_mode",       "Vorn Mode",              1,      "vorn_mode"              },
    {"resting_reason", "",                       23,     "reason_23"              },
    {"resting_reason", "",                       24,     "reason_24"              },
    {"resting_reason", "30 PkAmpsOverLimit\x85", 30,     "peak_current_over_limit"},
    {"aux1_state",     "Active",                 0x4000, "active"                 },
    {"aux2_state",     "Not Active",             0x4000, "not_active"             },
    {"aux1_mode",      "?",                      0xC0,   "unknown"                },
    {"aux2_mode",      "Auto",                   0x4000, "auto"                   },
    {"charge_stage",   "ProgramError",           9999,   nullptr                  },
};

TEST(Model, LabelsAsStates)
{
    for (const StateCase &c : kStates) {
        SCOPED_TRACE(std::string(c.key) + " '" + c.text + "'");
        const Value v = qmodel::interpret(entry(c.key), c.text, c.raw);
        // A failed value has no state to look at, so the loop must go on before v.state is used.
        if (c.state == nullptr) {
            EXPECT_EQ(v.type, Value::Type::failed);
            continue;
        }
        // v.state is dereferenced on the next line, hence ASSERT.
        ASSERT_EQ(v.type, Value::Type::state) << v.text;
        EXPECT_EQ(v.state->key, c.state);
        // The library's text is handed on unchanged beside the key, including a byte such as \x85
        // at its end.
        EXPECT_EQ(v.text, c.text);
    }
}

TEST(Model, EveryLabelStateIsReachable)
{
    for (const qmodel::Entry &e : qmodel::entries()) {
        for (const qmodel::State &s : e.states) {
            // Feeds each state its own text and code and expects the same state back.
            const Value v = qmodel::interpret(e, s.text, s.code);
            ASSERT_EQ(v.type, Value::Type::state) << e.key << " " << s.key;
            // Compares addresses, not keys. If two states of an entry could not be told apart by
            // text and code, the later or the earlier one would never be returned, and this would
            // show it. It works only because both loops take references: the address of a copy
            // would never match.
            EXPECT_EQ(v.state, &s) << e.key << " " << s.key;
        }
    }
}

TEST(Model, TextsAndFailures)
{
    // ip_address and device_model are passed on as plain text, so the inner spaces of "(Rev 3 )"
    // must survive. No raw value is given in these calls; the parameter has a default.
    const Value ip = qmodel::interpret(entry("ip_address"), "192.168.1.1");
    ASSERT_EQ(ip.type, Value::Type::text);
    EXPECT_EQ(ip.text, "192.168.1.1");
    EXPECT_EQ(qmodel::interpret(entry("device_model"), "Quentar 250 TR, (Rev 3 )").text,
              "Quentar 250 TR, (Rev 3 )");
    EXPECT_EQ(qmodel::interpret(entry("battery_voltage"), "ProgramError").type,
              Value::Type::failed);
    // The whole text must be a number. Reading "27.2x" up to the first bad character would turn a
    // damaged text into a believable 27.2.
    EXPECT_EQ(qmodel::interpret(entry("battery_voltage"), "27.2x").type, Value::Type::failed);
    EXPECT_EQ(qmodel::interpret(entry("battery_voltage"), "").type, Value::Type::failed);
}

// Registers that read all ones (0xFFFF, 0xFFFFFFFF) or the lowest signed
// number (0x8000) as the library renders them, and values just past what a
// controller can report: unavailable, with the reason; the edges still count.
struct BoundCase {
    const char *key;
    const char *text;
    bool plausible;
    // The exact text expected in Value::text, so a change to its wording has to be made here too.
    const char *reason;  // when not plausible
};
// The limits belong to the range: 80.0 V passes and 80.1 V does not. 6553.5 is 65535 in tenths,
// and -3276.8 is -32768 in tenths. Limits are applied after conversion to the entry's unit, and
// the reason quotes the converted value: 1441 minutes are 86460 s, above the 86400 s of a day,
// while 1440 minutes are exactly a day and pass.
const BoundCase kBounds[] = {
    {"battery_temperature",      "6553.5",      false, "implausible: 6553.5 °C is outside -50 to 150 °C"},
    {"fet_temperature",          "6553.5",      false, "implausible: 6553.5 °C is outside -50 to 150 °C"},
    {"pcb_temperature",          "150.0",       true,  ""                                                 },
    {"battery_voltage",          "-3276.8",     false, "implausible: -3276.8 V is outside -1 to 80 V"     },
    {"battery_voltage",          "80.1",        false, "implausible: 80.1 V is outside -1 to 80 V"        },
    {"battery_voltage",          "80.0",        true,  ""                                                 },
    {"battery_voltage",          "-0.1",        true,  ""                                                 },
    {"pv_voltage",               "-3276.8",     false, "implausible: -3276.8 V is outside -1 to 300 V"    },
    {"pv_voltage",               "3276.7",      false, "implausible: 3276.7 V is outside -1 to 300 V"     },
    {"output_current",           "-3276.8",     false, "implausible: -3276.8 A is outside -150 to 150 A"  },
    {"output_power",             "65535",       false, "implausible: 65535 W is outside 0 to 10000 W"     },
    {"energy_today",             "6553.5",      false, "implausible: 6553.5 kWh is outside 0 to 300 kWh"  },
    {"energy_lifetime",          "4294967295",  false,
     "implausible: 4294967295 kWh is outside 0 to 10000000 kWh"                                           },
    {"charge_lifetime",          "4294967295",  false,
     "implausible: 4294967295 Ah is outside 0 to 1000000000 Ah"                                           },
    {"charge_today",             "65535",       false, "implausible: 65535 Ah is outside 0 to 5000 Ah"    },
    {"float_time_today",         "1441",        false, "implausible: 86460 s is outside 0 to 86400 s"     },
    {"night_time_without_power", "1440",        true,  ""                                                 },
    {"dvjr_charge_net",          "-2147483648", false,
     "implausible: -2147483648 Ah is outside -10000000 to 10000000 Ah"                                    },
    {"battery_monitor_current",  "-3276.8",     false,
     "implausible: -3276.8 A is outside -500 to 500 A"                                                    },
    {"dvjr_temperature",         "205",         false, "implausible: 205 °C is outside -50 to 150 °C"   },
};

TEST(Model, ImplausibleReadingsAreUnavailable)
{
    for (const BoundCase &c : kBounds) {
        SCOPED_TRACE(std::string(c.key) + " " + c.text);
        const Value v = qmodel::interpret(entry(c.key), c.text, 0);
        if (c.plausible) {
            EXPECT_EQ(v.type, Value::Type::number) << v.text;
            EXPECT_FALSE(v.implausible);
            continue;
        }
        // An implausible value has the type of any other failure, so code that looks only at the
        // type treats it as unavailable. The flag tells it apart from a text that could not be
        // read, and the text holds the reason in place of the reading.
        EXPECT_EQ(v.type, Value::Type::failed);
        EXPECT_TRUE(v.implausible);
        EXPECT_EQ(v.text, c.reason);
    }
    // Other failures are not called implausible.
    EXPECT_FALSE(qmodel::interpret(entry("battery_voltage"), "27.2x").implausible);
    EXPECT_FALSE(qmodel::interpret(entry("battery_voltage"), "ProgramError").implausible);
}

// The controller's block layouts: field index of every item.
TEST(Model, SweepsFollowTheBlocks)
{
    // A nested table crashes clang-format 14.
    // clang-format off
    const std::vector<std::vector<int>> blocks = {
        {0,    1,   301, 303, 10, 109, 5, 36, 306, 308, 310, 312, 314, 25, 27                     },
        {    19,         14,        15,    18,   29,  29, 17, 24, 37,   20,           16,           270,
         264,            266,   268,                       149, 151, 31, 32, 33, 271, 174, 34},
        { 47, 49, 48, 50, 148, 145,  63,    64, 64, 64,          64,           65,            66,
         67,              68, 71, 72, 73,  74,  75, 76, 77, 78, 80, 253},
    };
    // clang-format on
    for (int b = 1; b <= 3; ++b) {
        // Blocks are numbered from 1 and the table from 0, hence b - 1 below.
        const auto list = qmodel::sweep(b);
        const auto &fields = blocks[static_cast<std::size_t>(b - 1)];
        // The loop indexes fields by the length of list, so it must not start when the lengths
        // differ.
        ASSERT_EQ(list.size(), fields.size()) << "block " << b;
        for (std::size_t i = 0; i < list.size(); ++i) {
            ASSERT_NE(list[i], nullptr);
            // Equal field numbers may stand for different entries: field 29 fills items 4 and 5 of
            // block 2, and field 64 fills items 7 to 10 of block 3.
            EXPECT_EQ(list[i]->field, fields[i]) << "block " << b << " item " << i;
            // by_block() must return the same entry as the sweep, not only one with the same
            // field. For the repeated fields a comparison of field numbers would not notice a
            // mix-up.
            EXPECT_EQ(qmodel::by_block(b, static_cast<int>(i)), list[i]);
        }
    }
    EXPECT_TRUE(qmodel::sweep(0).empty());
    EXPECT_TRUE(qmodel::sweep(4).empty());
    // Block 2 has items 0 to 22, so 23 is the first one past its end.
    EXPECT_EQ(qmodel::by_block(2, 23), nullptr);
    EXPECT_EQ(qmodel::by_block(2, -1), nullptr);
}

TEST(Model, Lookups)
{
    EXPECT_EQ(qmodel::by_field(14)->key, "battery_voltage");
    // Field 29 belongs to several entries, and block 2 item 4 below is one of them under the key
    // aux1_state. A lookup by field number must pick the entry with derived false; field 64
    // follows the same rule.
    EXPECT_EQ(qmodel::by_field(29)->derived, false);  // the register, not an aux state
    EXPECT_EQ(qmodel::by_field(64)->derived, false);
    EXPECT_EQ(qmodel::by_block(2, 4)->key, "aux1_state");
    // Item 15 of block 2 is field 149 in the layout table above.
    EXPECT_EQ(qmodel::by_block(2, 15)->key, "battery_monitor_voltage");
    EXPECT_EQ(qmodel::by_key("no_such_key"), nullptr);
    // insert() reports false for a key already in the set. Keys must be unique, because by_key()
    // can return only one entry for each.
    std::set<std::string> keys;
    for (const qmodel::Entry &e : qmodel::entries())
        EXPECT_TRUE(keys.insert(std::string(e.key)).second) << e.key;
}

struct WriteCase {
    const char *key;
    const char *text;
    bool ok;
    // Compared only when ok is true; a refused write has no raw value to check.
    unsigned raw;
};
// The value is turned into register steps: 27.2 V in tenths is 272, and 1.5 s in milliseconds is
// 1500. 27.05 V lies between 270 and 271 and is refused, not rounded. A negative value is stored
// in two's complement: -1.5 V is -15, and 65536 - 15 = 65521. A mode can be given as its key, its
// label or its number, but 14 is refused here just as it is when read. The last two rows have
// well-formed texts and are still refused, so the entry itself takes no writes.
const WriteCase kWrites[] = {
    {"battery_float_voltage",    "27.0",       true,  270  },
    {"battery_float_voltage",    "27.2",       true,  272  },
    {"battery_float_voltage",    "-0.1",       false, 0    },
    {"battery_float_voltage",    "27.05",      false, 0    },
    {"battery_float_voltage",    "200",        false, 0    },
    {"battery_float_voltage",    "abc",        false, 0    },
    {"battery_float_voltage",    "",           false, 0    },
    {"battery_float_voltage",    "nan",        false, 0    },
    {"output_current_limit",     "80",         true,  800  },
    {"aux1_zelvane_low_voltage", "-1.5",       true,  65521},
    {"aux1_delay_time",          "1.5",        true,  1500 },
    {"mppt_mode",                "on_solar",   true,  11   },
    {"mppt_mode",                "ON - SOLAR", true,  11   },
    {"mppt_mode",                "3",          true,  3    },
    {"mppt_mode",                "14",         false, 0    },
    {"mppt_mode",                "sideways",   false, 0    },
    {"battery_voltage",          "27",         false, 0    },
    {"aux1_mode",                "auto",       false, 0    },
};

TEST(Model, WritesInEngineeringUnits)
{
    for (const WriteCase &c : kWrites) {
        SCOPED_TRACE(std::string(c.key) + " '" + c.text + "'");
        const qmodel::RawValue r = qmodel::to_raw(entry(c.key), std::string_view(c.text));
        EXPECT_EQ(r.ok, c.ok) << r.reason;
        // A refusal must carry a reason, so that the caller has something to report.
        if (c.ok)
            EXPECT_EQ(r.raw, c.raw);
        else
            EXPECT_FALSE(r.reason.empty());
    }
    // The way back from register to unit, with the same numbers as in the table. For 65521 the
    // sign has to be restored: 65521 - 65536 = -15, which is -1.5 V and not 6552.1 V.
    EXPECT_NEAR(*qmodel::from_raw(entry("battery_float_voltage"), 272), 27.2, 1e-9);
    EXPECT_NEAR(*qmodel::from_raw(entry("aux1_zelvane_low_voltage"), 65521), -1.5, 1e-9);
    // battery_voltage takes no writes, so from_raw() returns no value for it, which is why its
    // result has to be tested before it is dereferenced.
    EXPECT_FALSE(qmodel::from_raw(entry("battery_voltage"), 272));
}

}  // namespace
