// The model's table: one entry per value the hosts pass on. Field indices are
// the library's; keys, units, scales and metric names are this model's own.
#include <array>
#include <cstddef>
#include <utility>

#include "field_checks.h"
#include "field_model.h"

namespace qmodel {
namespace {

using Q = Quantity;

// Labels as the library renders them, with the device code behind each.
constexpr std::array kChargeStages{
    State{"resting",    "Resting",   0, "Resting"        },
    State{"stage_1",    "1?",        1, ""               },
    State{"stage_2",    "2?",        2, ""               },
    State{"absorb",     "Absorb",    3, "Absorb"         },
    State{"bulk_mppt",  "BulkMppt",  4, "Bulk (MPPT)"    },
    State{"float",      "Float",     5, "Float"          },
    State{"float_mppt", "FloatMppt", 6, "Float (MPPT)"   },
    State{"equalize",   "Equalize",  7, "Equalize"       },
    State{"ravonel",    "Ravonel",   8, "Ravonel"        },
    State{"eq_mppt",    "EqMppt",    9, "Equalize (MPPT)"},
};
// Codes run from 0 to 13 without a gap, and mppt_mode is settable over exactly that range in steps
// of 1, so a code added here needs the upper limit there raised too. Apart from 6 and 7, which
// have no mode name, an even code is a mode switched off and the next odd code the same mode
// switched on: 10 is solar off, 11 solar on. The uneven spacing in the second column, as in " 6?",
// "7? " and "OFF -MicroHydro", belongs to the library's labels; tidying it would make them differ
// from the rendered text.
constexpr std::array kMpptModes{
    State{"off_u_set_voc",   "OFF - U-SET Voc%", 0,  "U-Set Voc %, off"},
    State{"on_u_set_voc",    "ON - U-SET Voc%",  1,  "U-Set Voc %"     },
    State{"off_dynamic",     "OFF - Dynamic",    2,  "Dynamic, off"    },
    State{"on_dynamic",      "ON - Dynamic",     3,  "Dynamic"         },
    State{"off_wind_track",  "OFF - Wind Track", 4,  "Wind track, off" },
    State{"on_wind_track",   "ON - Wind Track",  5,  "Wind track"      },
    State{"mode_6",          " 6?",              6,  ""                },
    State{"mode_7",          "7? ",              7,  ""                },
    State{"off_legacy_po",   "OFF - Legacy P&O", 8,  "Legacy P&O, off" },
    State{"on_legacy_po",    "ON - Legacy P&O",  9,  "Legacy P&O"      },
    State{"off_solar",       "OFF - SOLAR",      10, "Solar, off"      },
    State{"on_solar",        "ON - SOLAR",       11, "Solar"           },
    State{"off_micro_hydro", "OFF -MicroHydro",  12, "Micro hydro, off"},
    State{"on_micro_hydro",  "ON -MicroHydro",   13, "Micro hydro"     },
};
// Used by led_mode alone. That entry is listed with the block entries but is not wrapped in at(),
// so it belongs to no block view.
constexpr std::array kLedModes{
    State{"all_off",   "All Off",   0, "All off"  },
    State{"vorn_mode", "Vorn Mode", 1, "Vorn mode"},
    State{"blinky",    "Blinky",    2, "Blinky"   },
    State{"led_1",     "LED 1",     3, "LED 1"    },
    State{"led_2",     "LED 2",     4, "LED 2"    },
};
// Shared by aux1_state and aux2_state, two derived items that both come from field 29. A change to
// a key here changes both outputs.
constexpr std::array kAuxStates{
    State{"not_active", "Not Active", 0, "Not active"},
    State{"active",     "Active",     1, "Active"    },
};
// Shared by aux1_mode and aux2_mode, both derived from field 64. Code 3 has its own key, so that a
// mode rendered as "?" still maps to a state.
constexpr std::array kAuxModes{
    State{"off",     "Off",  0, "Off" },
    State{"auto",    "Auto", 1, "Auto"},
    State{"on",      "On",   2, "On"  },
    State{"unknown", "?",    3, ""    },
};
// Codes run from 0 to 34 without a gap. Several causes occur under more than one code, such as low
// light under 5, 11 and 14, so the later keys carry the code to stay unique within the set, and
// the display texts carry it to tell them apart. Stray spaces, question marks and brackets in the
// second column are part of the library's labels. In the label of code 30, \x85 is a single byte
// and must stay last or be followed by a separate literal: a hex escape swallows all hex digits
// that come after it.
constexpr std::array kRestingReasons{
    State{"none",                     "0",                               0,  "Not resting"                    },
    State{"not_enough_power",         "1 Not enough power available",    1,  "Not enough power"               },
    State{"insane_battery_current",   " 2 Insane Ibatt Measurement",     2,
          "Implausible battery current"                                                                       },
    State{"negative_pv_current",      "3 Negative Current PV input ?)",  3,  "Negative PV current"            },
    State{"input_below_battery",      "4 Input Volt lower Battery V",    4,  "PV input below the battery"     },
    State{"low_light",                "5 Low Light",                     5,  "Low light (5)"                  },
    State{"fet_too_hot",              "6 FET temperature too high",      6,  "Power transistor too hot"       },
    State{"ground_fault",             "7 Ground Fault Detected",         7,  "Ground fault"                   },
    State{"arc_fault",                "8 Arc Fault Detected",            8,  "Arc fault"                      },
    State{"negative_current",         "9 Too much neg current",          9,  "Too much negative current"      },
    State{"battery_below_8v",         "10 BatteryLessThan 8.0 V",        10, "Battery below 8 V"              },
    State{"low_light_11",             "11 Low Light",                    11, "Low light (11)"                 },
    State{"voc_down",                 "12 Voc has gone down",            12, "Open-circuit voltage went down" },
    State{"voc_up",                   "13 Voc has gone up from last",    13, "Open-circuit voltage went up"   },
    State{"low_light_14",             "14 Low Light",                    14, "Low light (14)"                 },
    State{"voc_down_from_last",       "15 VocHasGoneDown FromLast",      15,
          "Open-circuit voltage went down from the last"                                                      },
    State{"mppt_off",                 "16 Mppt MODE is OFF",             16, "MPPT mode is off"               },
    State{"pv_too_high_17",           "17 PV input too high )",          17, "PV input too high (17)"         },
    State{"pv_too_high_18",           "18 PV input too high",            18, "PV input too high (18)"         },
    State{"pv_too_high_19",           "19 PV input too high",            19, "PV input too high (19)"         },
    State{"reason_20",                "20",                              20, ""                               },
    State{"reason_21",                "21",                              21, ""                               },
    State{"battery_above_setpoint",   "22 BatteryVoltAboveSetpoint",     22,
          "Battery above the set point"                                                                       },
    State{"reason_23",                "",                                23, ""                               },
    State{"reason_24",                "",                                24, ""                               },
    State{"battery_overshoot",        "25 Battery Volt high, Overshoot", 25, "Battery voltage overshoot"      },
    State{"mode_changed",             "26 Mode changed while running ?", 26, "Mode changed while running"     },
    State{"bridge_center",            "27 bridge center =1023",          27, "Bridge center at 1023"          },
    State{"relay_not_engaged",        "28 NOT Resting&RELAY not engag",  28, "Relay not engaged"              },
    State{"wind_graph_illegal",       "29 WIND GRAPH is illegal",        29, "Wind graph not valid"           },
    State{"peak_current_over_limit",  "30 PkAmpsOverLimit\x85",          30, "Peak current over the limit"    },
    State{"peak_negative_current_31", "31 Peak neg bat> 90.0 amps",      31,
          "Peak negative battery current (31)"                                                                },
    State{"aux2_input_off",           "32 Aux2 InputCommanded off.",     32, "Aux 2 input commanded off"      },
    State{"ocp_mode",                 "33 OCP ModeNotSolarOrPV-Uset",    33, "OCP mode, not solar or PV U-set"},
    State{"peak_negative_current_34", "34 Peak neg bat> 90.0 amps",      34,
          "Peak negative battery current (34)"                                                                },
};

// How each quantity reaches JSON, Prometheus and Home Assistant.
struct Traits {
    // Unit of the entry's value once the entry's own factor has been applied.
    std::string_view unit;
    // Multiplier from the entry's unit to the base unit that the metric name ends in. It is
    // separate from the entry's factor, which turns the rendered number into the entry's unit.
    double metric_factor;
    // Home Assistant's device class for the quantity; it has to go with ha_unit, since Home
    // Assistant accepts only certain units for each class.
    std::string_view device_class;
    // Equal to unit for each quantity here, but kept apart so that the Home Assistant unit can
    // change without touching the one used elsewhere.
    std::string_view ha_unit;
};
// The one place where a quantity decides its units, metric scale and device class. measure()
// copies the result into the entry, so a change here reaches each entry of that quantity. It is
// constexpr because the whole table is built at compile time.
constexpr Traits traits(Q q)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a quantity is added; until it gets a case, it would take the plain result at the
    // end.
    switch (q) {
    case Q::voltage:
        return {"V", 1, "voltage", "V"};
    case Q::current:
        return {"A", 1, "current", "A"};
    case Q::power:
        return {"W", 1, "power", "W"};
    case Q::energy:
        // Values stay in kWh, while the metrics are named in joules: 1 kWh is 1000 W for 3600 s,
        // or 3.6e6 J, so 1.5 kWh becomes 5400000 J.
        return {"kWh", 3.6e6, "energy", "kWh"};
    case Q::charge:
        // An ampere-hour is one ampere for 3600 s, so 2 Ah becomes 7200 C, which fits the metric
        // names ending in coulombs.
        return {"Ah", 3600, "", "Ah"};
    case Q::temperature:
        // Celsius is the customary Prometheus unit for temperature, so no offset or scale is
        // needed and the metric names end in celsius.
        return {"°C", 1, "temperature", "°C"};
    case Q::duration:
        return {"s", 1, "duration", "s"};
    case Q::state:
        return {"", 1, "enum", ""};
    // Plain numbers and texts have no physical unit; they leave the switch and take the neutral
    // result below it, whose factor of 1 leaves the value as it is.
    case Q::number:
    case Q::text:
        break;
    }
    return {"", 1, "", ""};
}

// The base of each entry: gauge, counter, states and info all come through here, and the wrappers
// further down take the finished entry by value, change a few members and return it. That is why a
// table line reads from the inside out: first the measurement, then its bounds or range, then its
// block position, then its Home Assistant role.
constexpr Entry measure(std::string_view key, int field, Q q, double factor, Kind kind,
                        std::string_view metric, std::string_view help)
{
    // Looked up once, so that unit, metric factor, device class and Home Assistant unit all come
    // from the same quantity and cannot disagree.
    const Traits t = traits(q);
    // The initializers are positional and must follow the member order of Entry. Several
    // neighbours are strings or numbers of the same type, so two swapped lines would still
    // compile. An entry starts outside the block views, with block 0 and item -1, is not writable,
    // has no range or bounds, and has the diagnostic role. The state class follows from the kind:
    // total_increasing for a counter, measurement for the rest until a wrapper replaces it.
    return Entry{key,
                 field,
                 0,
                 -1,
                 false,
                 q,
                 t.unit,
                 factor,
                 kind,
                 {},
                 metric,
                 "",
                 t.metric_factor,
                 help,
                 t.device_class,
                 kind == Kind::counter ? "total_increasing" : "measurement",
                 t.ha_unit,
                 HaRole::diagnostic,
                 false,
                 {},
                 {}};
}
// For values that can go down as well as up. Totals of today are gauges too, and daily() then
// adjusts how Home Assistant sees them.
constexpr Entry gauge(std::string_view key, int field, Q q, double factor, std::string_view metric,
                      std::string_view help)
{
    return measure(key, field, q, factor, Kind::gauge, metric, help);
}
// For totals that only grow. The two lifetime entries use it, and their metric names end in
// _total, as Prometheus expects of counters.
constexpr Entry counter(std::string_view key, int field, Q q, double factor,
                        std::string_view metric, std::string_view help)
{
    return measure(key, field, q, factor, Kind::counter, metric, help);
}
// For a register whose value is one code out of a list. The list is held as a span, which does not
// own its elements, so it has to be one of the static arrays above; a temporary array would be
// gone before the table is read.
constexpr Entry states(std::string_view key, int field, std::span<const State> list,
                       std::string_view metric, std::string_view label, std::string_view help)
{
    // The factor is 1 because the value is a code and not a quantity to scale; Q::state supplies
    // the enum device class.
    Entry e = measure(key, field, Q::state, 1, Kind::state_set, metric, help);
    e.states = list;
    // Name of the label that tells the states apart in the metric, for example stage for
    // charge_stage or reason for resting_reason.
    e.state_label = label;
    // measure() has set "measurement" here because the kind is not a counter. Home Assistant does
    // not accept a state class together with the enum device class, so it is replaced.
    e.state_class = "";
    return e;
}
// For texts such as addresses, names and versions. It takes no metric name, since a text has no
// numeric sample of its own.
constexpr Entry info(std::string_view key, int field, std::string_view help)
{
    // The factor has no meaning for a text, but it is still 1, because the check on factors below
    // wants each one to be non-zero.
    Entry e = measure(key, field, Q::text, 1, Kind::info, "", help);
    // A text cannot be averaged or summed, so the "measurement" that measure() filled in must not
    // stay.
    e.state_class = "";
    return e;
}
// The value is also block item `item` of `block`.
constexpr Entry at(int block, int item, Entry e)
{
    // Replaces the block 0 and item -1 that measure() filled in. Each pair of block and item may
    // be used once; the blocks_complete checks below are there to catch a gap or a repeat.
    e.block = block;
    e.item = item;
    // This raises the role whatever it was before, so a wrapper that sets another role has to go
    // outside at(): diagnostic(at(...)) ends as diagnostic, while at(...) around diagnostic(...)
    // would end as primary for the status block. In other blocks the role is left alone.
    if (block == kStatusBlock)
        e.ha_role = HaRole::primary;
    return e;
}
// Home Assistant: what the entry's owner looks at (the status block's values
// are, unless marked otherwise), a diagnostic value, one disabled until
// enabled by hand, or a register not shown at all.
constexpr Entry primary(Entry e)
{
    // Needed for the lifetime totals, which sit in block 1 among identity and network details but
    // are values an owner wants to see.
    e.ha_role = HaRole::primary;
    return e;
}
// An entry starts out as diagnostic, so this matters where at() has raised the role, as for the
// transistor and circuit board temperatures in block 2.
constexpr Entry diagnostic(Entry e)
{
    e.ha_role = HaRole::diagnostic;
    return e;
}
// Goes around at() or derived(), for the reason given in at(). Only the Home Assistant role
// changes; the metric, the block position and any writable range stay as they were.
constexpr Entry disabled(Entry e)
{
    e.ha_role = HaRole::disabled;
    return e;
}
// Takes the entry out of Home Assistant only. It remains in the table and in its block, which
// matters for clear_logs_command: without it, block 3 would lack item 24 and the build would stop.
constexpr Entry unpublished(Entry e)
{
    e.ha_role = HaRole::none;
    return e;
}
// A total of today that restarts at 0 when the controller's day begins:
// Home Assistant's statistics take each drop as a new cycle.
constexpr Entry daily(Entry e)
{
    // The kind stays gauge, so the metric is still treated as a value that may fall, and its name
    // has no _total. With 12.4 kWh in the evening and 0.3 kWh the next morning, Home Assistant
    // adds 0.3 to its running sum instead of subtracting 12.1.
    e.state_class = "total_increasing";
    return e;
}
// A block item whose text the library derives from bits of the field.
constexpr Entry derived(int block, int item, Entry e)
{
    // Goes through at() so that the role is set by the same rule as for other block items, and the
    // same order of wrappers applies.
    e = at(block, item, e);
    // Marks the entry as an extra one for a field that has its own entry as well. Field 29 has
    // info_flags_1 plus two derived items, and field 64 has aux_functions plus four. The flag
    // places them behind the field's own entry when the lists are sorted.
    e.derived = true;
    return e;
}
// Limits and step are in the entry's unit, after the factor: volts, amperes or seconds, not raw
// register counts. It changes neither block nor role, so it may stand inside at() or on its own,
// as for aux_functions and tremalo.
constexpr Entry settable(double min, double max, double step, Entry e)
{
    e.writable = true;
    // The last value is the number of steps per unit: 10 for a step of 0.1, 1000 for 0.001.
    // Multiplying by it gives whole steps, so 14.4 V is 144 steps of a tenth. The step must not be
    // 0; as the table is a constant expression, the division by zero would be a compile error.
    e.range = Range{min, max, step, 1 / step};
    return e;
}

// What a measured value can be on a real controller, in the entry's unit.
constexpr Entry within(double min, double max, Entry e)
{
    // Meant for readings, where range is meant for set points; no entry in the table has both. The
    // limits may differ for the same quantity, since a reading can pass a limit that nobody may
    // set.
    e.plausible = Bounds{min, max};
    return e;
}

// Step of the settable voltages and currents. It has no exact binary form, which is a reason to
// count steps with the reciprocal, 10, instead of adding tenths.
constexpr double kTenth = 0.1;
// Factor for the two times of today: 90 minutes become 5400 s.
constexpr double kMinute = 60;    // rendered in minutes, given in seconds
// Serves both as a factor and as a step. An aux delay rendered as 1500 ms becomes 1.5 s and can be
// set in steps of 1 ms; its upper limit of 65.535 s is 65535 steps, the most that 16 bits can
// hold.
constexpr double kMilli = 0.001;  // rendered in milliseconds, given in seconds
// Factor for the equalize interval and retry time: 30 days become 2592000 s. It has the same value
// as kDaySeconds below, but that one is an upper limit, not a conversion.
constexpr double kDay = 86400;    // set in days, given in seconds
// Set points of the battery side: 12 V to 48 V banks.
constexpr double kBatteryMin = 10;
// Upper limit of the charge set points. It also bounds the aux battery thresholds, which may go
// down to 0, and those relative to the set point, which run from -70 to 70 because they can lie on
// either side of it.
constexpr double kBatteryMax = 70;
// Aux thresholds on the PV side.
constexpr double kPvMax = 300;
// Limit for the settable currents, the output limit and the current that ends absorb. Measured
// currents are held against the wider kCurrentReadMax.
constexpr double kCurrentMax = 100;
// Readings. A sensor near zero may read a little below it; beyond these
// a register reads all ones or the lowest signed number, not a measurement.
constexpr double kNearZero = -1;
// Above kBatteryMax on purpose of use: that one limits what may be set, this one what may be read,
// so a bank sitting a little over a set point of 70 V still counts as a reading. All ones in a
// 16-bit register counted in tenths would be 6553.5, far outside.
constexpr double kBatteryReadMax = 80;  // equalizing a 48 V bank stays below
// The same number as kPvMax, but the two can change independently: this one judges readings, the
// other limits the aux thresholds that can be set.
constexpr double kPvReadMax = 300;      // the 250 V models' input, with margin
// Applied with both signs to the output and PV currents, so a small or even a large negative
// current still counts as a reading.
constexpr double kCurrentReadMax = 150;
// Used in both directions for each current of the battery itself, whether it comes from the
// battery monitor or from field 171.
constexpr double kShuntMax = 500;  // the battery shunt sees every load too, both ways
// The daily and lifetime energy limits below have to leave room for this power; raise them
// together.
constexpr double kPowerMax = 10000;
// Lower limit for the four temperatures with bounds, not only the one from the shunt, so that they
// share one range.
constexpr double kTemperatureMin = -50;  // the battery shunt's sensor reads down to it
// Has to leave room for the power transistors, which share this limit with the battery and circuit
// board sensors.
constexpr double kTemperatureMax = 150;
// A time counted within one day cannot exceed it. The bound is in seconds, after the factor: 1440
// rendered minutes times 60 just reach it.
constexpr double kDaySeconds = 86400;
// Follows from kPowerMax: 10 kW for 24 hours gives 240 kWh, so a full day at the highest plausible
// power still fits.
constexpr double kEnergyTodayMax = 300;       // kWh in one day
// Follows from kCurrentReadMax: 150 A for 24 hours gives 3600 Ah, which leaves some margin.
constexpr double kChargeTodayMax = 5000;      // Ah in one day
// At 240 kWh a day this takes about 41667 days, some 114 years, to reach, so a genuine total will
// not run into it.
constexpr double kEnergyLifetimeMax = 1.0e7;  // kWh, decades at full power
// At 3600 Ah a day this takes over 277000 days to reach, so it excludes only values that cannot be
// a count of charge.
constexpr double kChargeLifetimeMax = 1.0e9;  // Ah, likewise
// The three charge counts of the battery monitor share this bound with both signs, because charge
// leaving the battery and the net count can be negative. At 500 A without a pause, 12000 Ah a day,
// it is reached after about 833 days.
constexpr double kShuntChargeMax = 1.0e7;     // Ah, either sign

// The values the block views show, and the registers behind derived items.
constexpr std::array kBlockEntries{
    unpublished(at(1, 0, info("device_model", 0, "Controller model and PCB revision"))),
    disabled(at(1, 1, info("software_date", 1, "Build date of the controller's software"))),
    unpublished(at(1, 6, info("mac_address", 5, "MAC address of the controller's network port"))),
    disabled(at(1, 4, info("device_id", 10, "Device identifier"))),
    at(2, 1,
       within(kNearZero, kBatteryReadMax,
              gauge("battery_voltage", 14, Q::voltage, 1, "quentar_battery_voltage_volts",
                    "Battery voltage"))),
    at(2, 2,
       within(
           kNearZero, kPvReadMax,
           gauge("pv_voltage", 15, Q::voltage, 1, "quentar_pv_voltage_volts", "PV input voltage"))),
    at(2, 10,
       within(-kCurrentReadMax, kCurrentReadMax,
              gauge("output_current", 16, Q::current, 1, "quentar_output_current_amperes",
                    "Charge current into the battery"))),
    daily(at(2, 6,
             within(0, kEnergyTodayMax,
                    gauge("energy_today", 17, Q::energy, 1, "quentar_energy_today_joules",
                          "Energy delivered today")))),
    at(2, 3,
       within(
           0, kPowerMax,
           gauge("output_power", 18, Q::power, 1, "quentar_output_power_watts", "Output power"))),
    at(2, 0,
       states("charge_stage", 19, kChargeStages, "quentar_charge_stage", "stage", "Charge stage")),
    at(2, 9,
       within(-kCurrentReadMax, kCurrentReadMax,
              gauge("pv_current", 20, Q::current, 1, "quentar_pv_current_amperes",
                    "PV input current"))),
    daily(at(2, 7,
             within(0, kChargeTodayMax,
                    gauge("charge_today", 24, Q::charge, 1, "quentar_charge_today_coulombs",
                          "Charge delivered today")))),
    primary(at(
        1, 13,
        within(0, kEnergyLifetimeMax,
               counter("energy_lifetime", 25, Q::energy, 1, "quentar_energy_lifetime_joules_total",
                       "Energy delivered since manufacture")))),
    primary(at(1, 14,
               within(0, kChargeLifetimeMax,
                      counter("charge_lifetime", 27, Q::charge, 1,
                              "quentar_charge_lifetime_coulombs_total",
                              "Charge delivered since manufacture")))),
    disabled(gauge("info_flags_1", 29, Q::number, 1, "quentar_info_flags_1",
                   "First information flag register, as a number")),
    derived(
        2, 4,
        states("aux1_state", 29, kAuxStates, "quentar_aux1_state", "state", "Aux 1 output state")),
    derived(
        2, 5,
        states("aux2_state", 29, kAuxStates, "quentar_aux2_state", "state", "Aux 2 output state")),
    at(2, 17,
       within(kTemperatureMin, kTemperatureMax,
              gauge("battery_temperature", 31, Q::temperature, 1,
                    "quentar_battery_temperature_celsius", "Battery temperature"))),
    diagnostic(
        at(2, 18,
           within(kTemperatureMin, kTemperatureMax,
                  gauge("fet_temperature", 32, Q::temperature, 1, "quentar_fet_temperature_celsius",
                        "Power transistor temperature")))),
    diagnostic(at(2, 19,
                  within(kTemperatureMin, kTemperatureMax,
                         gauge("pcb_temperature", 33, Q::temperature, 1,
                               "quentar_pcb_temperature_celsius", "Circuit board temperature")))),
    diagnostic(at(2, 22,
                  within(0, kDaySeconds,
                         gauge("night_time_without_power", 34, Q::duration, kMinute,
                               "quentar_night_time_without_power_seconds",
                               "Time without PV power tonight")))),
    disabled(at(1, 7, info("modbus_port", 36, "TCP port of the controller's Modbus server"))),
    diagnostic(at(2, 8,
                  within(0, kDaySeconds,
                         gauge("float_time_today", 37, Q::duration, kMinute,
                               "quentar_float_time_today_seconds", "Time in float today")))),
    at(3, 0,
       settable(0, kCurrentMax, kTenth,
                gauge("output_current_limit", 47, Q::current, 1,
                      "quentar_output_current_limit_amperes", "Battery output current limit"))),
    at(3, 2,
       settable(kBatteryMin, kBatteryMax, kTenth,
                gauge("battery_absorb_voltage", 48, Q::voltage, 1,
                      "quentar_battery_absorb_voltage_volts", "Absorb voltage set point"))),
    at(3, 1,
       settable(kBatteryMin, kBatteryMax, kTenth,
                gauge("battery_float_voltage", 49, Q::voltage, 1,
                      "quentar_battery_float_voltage_volts", "Float voltage set point"))),
    at(3, 3,
       settable(kBatteryMin, kBatteryMax, kTenth,
                gauge("battery_equalize_voltage", 50, Q::voltage, 1,
                      "quentar_battery_equalize_voltage_volts", "Equalize voltage set point"))),
    at(3, 6,
       settable(0, 13, 1,
                states("mppt_mode", 63, kMpptModes, "quentar_mppt_mode", "mode", "MPPT mode"))),
    disabled(settable(0, 65535, 1,
                      gauge("aux_functions", 64, Q::number, 1, "quentar_aux_functions",
                            "Aux 1 and 2 mode and function register, as a number"))),
    derived(3, 7, states("aux1_mode", 64, kAuxModes, "quentar_aux1_mode", "mode", "Aux 1 mode")),
    disabled(derived(3, 8,
                     gauge("aux1_function", 64, Q::number, 1, "quentar_aux1_function",
                           "Aux 1 function number"))),
    derived(3, 9, states("aux2_mode", 64, kAuxModes, "quentar_aux2_mode", "mode", "Aux 2 mode")),
    disabled(derived(3, 10,
                     gauge("aux2_function", 64, Q::number, 1, "quentar_aux2_function",
                           "Aux 2 function number"))),
    disabled(
        at(3, 11,
           settable(0, kBatteryMax, kTenth,
                    gauge("aux1_low_voltage", 65, Q::voltage, 1, "quentar_aux1_low_voltage_volts",
                          "Aux 1 low battery voltage threshold")))),
    disabled(at(3, 12,
                settable(0, 65.535, kMilli,
                         gauge("aux1_delay_time", 66, Q::duration, kMilli,
                               "quentar_aux1_delay_time_seconds", "Aux 1 delay time")))),
    disabled(at(3, 13,
                settable(0, 65.535, kMilli,
                         gauge("aux1_hold_time", 67, Q::duration, kMilli,
                               "quentar_aux1_hold_time_seconds", "Aux 1 hold time")))),
    disabled(
        at(3, 14,
           settable(0, 65535, 1,
                    gauge("aux2_pwm_voltage_width", 68, Q::number, 1,
                          "quentar_aux2_pwm_voltage_width", "Aux 2 PWM voltage width setting")))),
    disabled(
        at(3, 15,
           settable(0, kBatteryMax, kTenth,
                    gauge("aux1_high_voltage", 71, Q::voltage, 1, "quentar_aux1_high_voltage_volts",
                          "Aux 1 high battery voltage threshold")))),
    disabled(
        at(3, 16,
           settable(0, kBatteryMax, kTenth,
                    gauge("aux2_high_voltage", 72, Q::voltage, 1, "quentar_aux2_high_voltage_volts",
                          "Aux 2 high battery voltage threshold")))),
    disabled(at(3, 17,
                settable(-kBatteryMax, kBatteryMax, kTenth,
                         gauge("aux1_zelvane_low_voltage", 73, Q::voltage, 1,
                               "quentar_aux1_zelvane_low_voltage_volts",
                               "Aux 1 low threshold relative to the set point")))),
    disabled(at(3, 18,
                settable(-kBatteryMax, kBatteryMax, kTenth,
                         gauge("aux1_zelvane_up_voltage", 74, Q::voltage, 1,
                               "quentar_aux1_zelvane_up_voltage_volts",
                               "Aux 1 upper threshold relative to the set point")))),
    disabled(at(3, 19,
                gauge("aux2_zelvane_low_voltage", 75, Q::voltage, 1,
                      "quentar_aux2_zelvane_low_voltage_volts",
                      "Aux 2 low threshold relative to the set point"))),
    disabled(at(3, 20,
                settable(-kBatteryMax, kBatteryMax, kTenth,
                         gauge("aux2_zelvane_up_voltage", 76, Q::voltage, 1,
                               "quentar_aux2_zelvane_up_voltage_volts",
                               "Aux 2 upper threshold relative to the set point")))),
    disabled(
        at(3, 21,
           settable(0, kPvMax, kTenth,
                    gauge("aux1_pv_low_voltage", 77, Q::voltage, 1,
                          "quentar_aux1_pv_low_voltage_volts", "Aux 1 low PV voltage threshold")))),
    disabled(at(
        3, 22,
        settable(0, kPvMax, kTenth,
                 gauge("aux1_pv_high_voltage", 78, Q::voltage, 1,
                       "quentar_aux1_pv_high_voltage_volts", "Aux 1 high PV voltage threshold")))),
    disabled(at(
        3, 23,
        settable(0, kPvMax, kTenth,
                 gauge("aux2_pv_high_voltage", 80, Q::voltage, 1,
                       "quentar_aux2_pv_high_voltage_volts", "Aux 2 high PV voltage threshold")))),
    states("led_mode", 106, kLedModes, "quentar_led_mode", "mode", "LED mode"),
    disabled(at(1, 5, info("device_name", 109, "Name stored in the controller"))),
    at(3, 5,
       settable(0, kCurrentMax, kTenth,
                gauge("ending_current", 145, Q::current, 1, "quentar_ending_current_amperes",
                      "Current that ends absorb"))),
    at(3, 4,
       settable(kBatteryMin, kBatteryMax, kTenth,
                gauge("battery_rebulk_voltage", 148, Q::voltage, 1,
                      "quentar_battery_rebulk_voltage_volts", "Rebulk voltage"))),
    at(2, 15,
       within(kNearZero, kBatteryReadMax,
              gauge("battery_monitor_voltage", 149, Q::voltage, 1,
                    "quentar_battery_monitor_voltage_volts",
                    "Battery voltage seen by the battery monitor"))),
    at(2, 16,
       within(-kShuntMax, kShuntMax,
              gauge("battery_monitor_current", 151, Q::current, 1,
                    "quentar_battery_monitor_current_amperes",
                    "Battery current seen by the battery monitor"))),
    diagnostic(at(2, 21,
                  states("resting_reason", 174, kRestingReasons, "quentar_resting_reason", "reason",
                         "Reason the controller last rested"))),
    unpublished(at(3, 24,
                   gauge("clear_logs_command", 253, Q::number, 1, "quentar_clear_logs_command",
                         "Log clearing command register"))),
    at(2, 12,
       within(-kShuntChargeMax, kShuntChargeMax,
              gauge("dvjr_charge_positive", 264, Q::charge, 1,
                    "quentar_dvjr_charge_positive_coulombs",
                    "Charge into the battery, battery monitor"))),
    at(2, 13,
       within(-kShuntChargeMax, kShuntChargeMax,
              gauge("dvjr_charge_negative", 266, Q::charge, 1,
                    "quentar_dvjr_charge_negative_coulombs",
                    "Charge out of the battery, battery monitor"))),
    at(2, 14,
       within(-kShuntChargeMax, kShuntChargeMax,
              gauge("dvjr_charge_net", 268, Q::charge, 1, "quentar_dvjr_charge_net_coulombs",
                    "Net charge of the battery, battery monitor"))),
    at(2, 11,
       within(-kShuntMax, kShuntMax,
              gauge("dvjr_current", 270, Q::current, 1, "quentar_dvjr_current_amperes",
                    "Battery current, battery monitor"))),
    at(2, 20,
       within(kTemperatureMin, kTemperatureMax,
              gauge("dvjr_temperature", 271, Q::temperature, 1, "quentar_dvjr_temperature_celsius",
                    "Battery temperature, battery monitor"))),
    unpublished(at(1, 2, info("firmware_revision", 301, "Controller firmware revision"))),
    disabled(at(1, 3, info("network_firmware_revision", 303, "Network firmware revision"))),
    at(1, 8, info("ip_address", 306, "IPv4 address")),
    disabled(at(1, 9, info("gateway_address", 308, "IPv4 gateway"))),
    disabled(at(1, 10, info("subnet_mask", 310, "IPv4 subnet mask"))),
    disabled(at(1, 11, info("dns_server", 312, "DNS server"))),
    disabled(at(1, 12, info("dns_override", 314, "DNS override"))),
};

// The other fields that have a value.
constexpr std::array kFieldEntries{
    info("status_roll", 12, "Status roll"),
    gauge("restart_time", 13, Q::duration, kMilli, "quentar_restart_time_seconds", "Restart timer"),
    within(kNearZero, kPvReadMax,
           gauge("pv_open_circuit_voltage", 21, Q::voltage, 1,
                 "quentar_pv_open_circuit_voltage_volts", "PV open-circuit voltage last measured")),
    within(kNearZero, kPvReadMax,
           gauge("pv_voltage_highest", 22, Q::voltage, 1, "quentar_pv_voltage_highest_volts",
                 "Highest PV input voltage logged")),
    gauge("match_point_shadow", 23, Q::number, 1, "quentar_match_point_shadow",
          "Match point shadow"),
    gauge("info_flags_2", 30, Q::number, 1, "quentar_info_flags_2",
          "Second information flag register, as a number"),
    gauge("minute_log_interval", 35, Q::duration, 1, "quentar_minute_log_interval_seconds",
          "Interval of the minute log"),
    gauge("absorb_time", 38, Q::duration, 1, "quentar_absorb_time_seconds", "Absorb time"),
    gauge("pwm_value", 40, Q::number, 1, "quentar_pwm_value", "PWM value"),
    gauge("equalize_time", 42, Q::duration, 1, "quentar_equalize_time_seconds", "Equalize time"),
    gauge("mpp_last_power", 44, Q::number, 1, "quentar_mpp_last_power",
          "Last maximum power point value"),
    gauge("usb_function", 45, Q::number, 1, "quentar_usb_function", "USB function"),
    gauge("no_double_click_timer", 46, Q::duration, 1, "quentar_no_double_click_timer_seconds",
          "Double-click guard timer"),
    gauge("sliding_current_limit", 51, Q::current, 1, "quentar_sliding_current_limit_amperes",
          "Sliding current limit"),
    gauge("minimum_absorb_time", 52, Q::duration, 1, "quentar_minimum_absorb_time_seconds",
          "Minimum absorb time"),
    gauge("absorb_time_2", 53, Q::duration, 1, "quentar_absorb_time_2_seconds",
          "Absorb time, second register"),
    gauge("temp_comp_max_voltage", 54, Q::voltage, 1, "quentar_temp_comp_max_voltage_volts",
          "Maximum battery temperature compensation"),
    gauge("temp_comp_min_voltage", 55, Q::voltage, 1, "quentar_temp_comp_min_voltage_volts",
          "Minimum battery temperature compensation"),
    gauge("battery_temp_comp", 56, Q::number, 1, "quentar_battery_temp_comp",
          "Battery temperature compensation setting"),
    gauge("battery_type", 57, Q::number, 1, "quentar_battery_type", "Battery type"),
    gauge("equalize_retry_time", 58, Q::duration, kDay, "quentar_equalize_retry_time_seconds",
          "Equalize retry time (set in days)"),
    gauge("force_flags", 59, Q::number, 1, "quentar_force_flags", "Force flag bits, as a number"),
    gauge("equalize_time_2", 61, Q::number, 1, "quentar_equalize_time_2",
          "Equalize time, second register"),
    gauge("equalize_interval", 62, Q::duration, kDay, "quentar_equalize_interval_seconds",
          "Equalize interval (set in days)"),
    settable(0, 65535, 1, gauge("tremalo", 79, Q::number, 1, "quentar_tremalo", "Tremalo setting")),
    gauge("enable_flags_3", 81, Q::number, 1, "quentar_enable_flags_3",
          "Third enable flag register, as a number"),
    gauge("arc_fault_sensitivity", 82, Q::number, 1, "quentar_arc_fault_sensitivity",
          "Arc fault sensitivity"),
    gauge("enable_flags_2", 85, Q::number, 1, "quentar_enable_flags_2",
          "Second enable flag register, as a number"),
    gauge("enable_flags", 86, Q::number, 1, "quentar_enable_flags",
          "Enable flag register, as a number"),
    gauge("battery_voltage_offset", 88, Q::number, 1, "quentar_battery_voltage_offset",
          "Battery voltage offset"),
    gauge("pv_voltage_offset", 89, Q::number, 1, "quentar_pv_voltage_offset", "PV voltage offset"),
    gauge("pv_target_voltage_read", 90, Q::voltage, 1, "quentar_pv_target_voltage_read_volts",
          "PV target voltage, read"),
    gauge("pv_target_voltage_write", 91, Q::voltage, 1, "quentar_pv_target_voltage_write_volts",
          "PV target voltage, written"),
    gauge("sweep_interval", 96, Q::duration, 1, "quentar_sweep_interval_seconds", "Sweep interval"),
    gauge("sweep_minimum_voltage", 97, Q::voltage, 1, "quentar_sweep_minimum_voltage_volts",
          "Minimum sweep voltage"),
    gauge("maximum_input_current", 98, Q::current, 1, "quentar_maximum_input_current_amperes",
          "Maximum input current"),
    gauge("sweep_depth", 99, Q::number, 1, "quentar_sweep_depth", "Sweep depth"),
    gauge("vorrel_command_voltage", 101, Q::voltage, 1, "quentar_vorrel_command_voltage_volts",
          "Vorrel command voltage"),
    gauge("wind_poles", 102, Q::number, 10, "quentar_wind_poles",
          "Number of poles of the wind turbine"),  // rendered as tenths
    gauge("mpp_percent_voc", 103, Q::number, 1, "quentar_mpp_percent_voc",
          "Maximum power point in percent of Voc"),
    gauge("wind_table", 104, Q::number, 1, "quentar_wind_table", "Wind table in use"),
    gauge("ctime_0", 113, Q::number, 1, "quentar_ctime_0", "CTIME0"),
    gauge("ctime_1", 115, Q::number, 1, "quentar_ctime_1", "CTIME1"),
    gauge("ctime_2", 117, Q::number, 1, "quentar_ctime_2", "CTIME2"),
    gauge("remote_menu_mode", 119, Q::number, 1, "quentar_remote_menu_mode", "Remote menu mode"),
    gauge("remote_buttons", 120, Q::number, 1, "quentar_remote_buttons", "Remote buttons"),
    within(kNearZero, kPvReadMax,
           gauge("voc_reading", 130, Q::voltage, 1, "quentar_voc_reading_volts",
                 "Open-circuit voltage reading")),
    gauge("absorb_time_3", 135, Q::duration, 1, "quentar_absorb_time_3_seconds",
          "Absorb time, third register"),
    gauge("anti_click_sensitivity", 136, Q::number, 1, "quentar_anti_click_sensitivity",
          "Anti-click sensitivity"),
    gauge("siesta_time", 137, Q::duration, 1, "quentar_siesta_time_seconds", "Siesta time"),
    gauge("siesta_abort_voc_adjust", 138, Q::voltage, 1, "quentar_siesta_abort_voc_adjust_volts",
          "Siesta abort Voc adjustment"),
    gauge("flags_read", 139, Q::number, 1, "quentar_flags_read", "Flag register, as a number"),
    gauge("regulation_voltage_compensated", 143, Q::voltage, 1,
          "quentar_regulation_voltage_compensated_volts",
          "Battery regulation set point after temperature compensation"),
    gauge("nominal_battery_voltage", 144, Q::number, 1, "quentar_nominal_battery_voltage",
          "Nominal battery bank voltage"),
    gauge("day_log_index", 153, Q::number, 1, "quentar_day_log_index", "Day log category index"),
    gauge("log_value_read", 154, Q::number, 1, "quentar_log_value_read", "Log value read"),
    gauge("minute_log_index", 155, Q::number, 1, "quentar_minute_log_index",
          "Minute log category index"),
    gauge("rebulk_timer", 156, Q::duration, 1, "quentar_rebulk_timer_seconds", "Rebulk timer"),
    gauge("pv_current_raw", 165, Q::number, 1, "quentar_pv_current_raw", "Raw PV current reading"),
    gauge("restart_time_2", 170, Q::duration, kMilli, "quentar_restart_time_2_seconds",
          "Restart timer, second register"),
    within(-kShuntMax, kShuntMax,
           gauge("battery_current", 171, Q::current, 1, "quentar_battery_current_amperes",
                 "Battery current")),
    within(kNearZero, kBatteryReadMax,
           gauge("output_battery_voltage", 175, Q::voltage, 1,
                 "quentar_output_battery_voltage_volts", "Battery voltage at the output")),
    within(kNearZero, kPvReadMax,
           gauge("input_pv_voltage", 176, Q::voltage, 1, "quentar_input_pv_voltage_volts",
                 "PV voltage at the input")),
    gauge("low_watts", 185, Q::number, 1, "quentar_low_watts", "Low power threshold"),
    gauge("wind_low_watts", 186, Q::number, 1, "quentar_wind_low_watts",
          "Wind low power threshold"),
    gauge("wind_window_watts_ref", 187, Q::number, 1, "quentar_wind_window_watts_ref",
          "Wind power window reference"),
    gauge("window_watts", 188, Q::number, 1, "quentar_window_watts", "Power window"),
    gauge("wind_timeout_ref", 189, Q::number, 1, "quentar_wind_timeout_ref",
          "Wind timeout reference"),
    gauge("wind_timeout_2_ref", 190, Q::duration, 1, "quentar_wind_timeout_2_ref_seconds",
          "Second wind timeout reference"),
    gauge("wind_timeout", 191, Q::duration, 1, "quentar_wind_timeout_seconds", "Wind timeout"),
    gauge("wind_timeout_2", 192, Q::duration, 1, "quentar_wind_timeout_2_seconds",
          "Second wind timeout"),
    gauge("min_pv_turn_on", 193, Q::number, 1, "quentar_min_pv_turn_on",
          "Minimum PV voltage to turn on"),
    gauge("pv_before_turn_off", 194, Q::number, 1, "quentar_pv_before_turn_off",
          "PV voltage before turning off"),
    gauge("hydro_sweep_amps", 195, Q::number, 1, "quentar_hydro_sweep_amps",
          "Hydro sweep current and time"),
    gauge("ending_amps_timer", 196, Q::duration, 1, "quentar_ending_amps_timer_seconds",
          "Ending amps timer"),
    gauge("peak_amps_over_limit_high", 197, Q::number, 1, "quentar_peak_amps_over_limit_high",
          "Peak current over limit, high"),
    gauge("peak_amps_over_limit_low", 198, Q::number, 1, "quentar_peak_amps_over_limit_low",
          "Peak current over limit, low"),
    gauge("factory_battery_voltage_offset", 199, Q::number, 1,
          "quentar_factory_battery_voltage_offset", "Factory battery voltage offset"),
    gauge("wind_power_table_v_0", 200, Q::number, 1, "quentar_wind_power_table_v_0",
          "Wind power table, voltage 0"),
    gauge("wind_power_table_v_1", 201, Q::number, 1, "quentar_wind_power_table_v_1",
          "Wind power table, voltage 1"),
    gauge("wind_power_table_v_2", 202, Q::number, 1, "quentar_wind_power_table_v_2",
          "Wind power table, voltage 2"),
    gauge("wind_power_table_v_3", 203, Q::number, 1, "quentar_wind_power_table_v_3",
          "Wind power table, voltage 3"),
    gauge("wind_power_table_v_4", 204, Q::number, 1, "quentar_wind_power_table_v_4",
          "Wind power table, voltage 4"),
    gauge("wind_power_table_v_5", 205, Q::number, 1, "quentar_wind_power_table_v_5",
          "Wind power table, voltage 5"),
    gauge("wind_power_table_v_6", 206, Q::number, 1, "quentar_wind_power_table_v_6",
          "Wind power table, voltage 6"),
    gauge("wind_power_table_v_7", 207, Q::number, 1, "quentar_wind_power_table_v_7",
          "Wind power table, voltage 7"),
    gauge("wind_power_table_i_0", 208, Q::number, 1, "quentar_wind_power_table_i_0",
          "Wind power table, current 0"),
    gauge("wind_power_table_i_1", 209, Q::number, 1, "quentar_wind_power_table_i_1",
          "Wind power table, current 1"),
    gauge("wind_power_table_i_2", 210, Q::number, 1, "quentar_wind_power_table_i_2",
          "Wind power table, current 2"),
    gauge("wind_power_table_i_3", 211, Q::number, 1, "quentar_wind_power_table_i_3",
          "Wind power table, current 3"),
    gauge("wind_power_table_i_4", 212, Q::number, 1, "quentar_wind_power_table_i_4",
          "Wind power table, current 4"),
    gauge("wind_power_table_i_5", 213, Q::number, 1, "quentar_wind_power_table_i_5",
          "Wind power table, current 5"),
    gauge("wind_power_table_i_6", 214, Q::number, 1, "quentar_wind_power_table_i_6",
          "Wind power table, current 6"),
    gauge("wind_power_table_i_7", 215, Q::number, 1, "quentar_wind_power_table_i_7",
          "Wind power table, current 7"),
    gauge("peak_amps_over_trip", 217, Q::number, 1, "quentar_peak_amps_over_trip",
          "Peak current trip"),
    gauge("rzgp_revision", 218, Q::number, 1, "quentar_rzgp_revision", "rzgp revision"),
    gauge("rzlp_revision", 219, Q::number, 1, "quentar_rzlp_revision", "rzlp revision"),
    gauge("modbus_address", 225, Q::number, 1, "quentar_modbus_address", "Modbus unit address"),
    gauge("battery_temp_passed", 226, Q::number, 1, "quentar_battery_temp_passed",
          "Battery temperature passed"),
    gauge("modbus_control", 229, Q::number, 1, "quentar_modbus_control", "Modbus control"),
    gauge("loader_passed_flags", 230, Q::number, 1, "quentar_loader_passed_flags",
          "Loader passed bits"),
    gauge("wind_synch_a", 231, Q::number, 1, "quentar_wind_synch_a", "Wind synchronisation A"),
    gauge("wind_synch_v", 232, Q::number, 1, "quentar_wind_synch_v", "Wind synchronisation V"),
    gauge("lindra_pass_ref", 233, Q::number, 1, "quentar_lindra_pass_ref", "Lindra pass reference"),
    gauge("debug_1", 240, Q::number, 1, "quentar_debug_1", "Debug register 1"),
    gauge("debug_2", 241, Q::number, 1, "quentar_debug_2", "Debug register 2"),
    gauge("debug_3", 242, Q::number, 1, "quentar_debug_3", "Debug register 3"),
    gauge("debug_4", 243, Q::number, 1, "quentar_debug_4", "Debug register 4"),
    gauge("crc_1", 251, Q::number, 1, "quentar_crc_1", "First CRC register"),
    gauge("crc_2", 252, Q::number, 1, "quentar_crc_2", "Second CRC register"),
    gauge("clear_logs_timer", 254, Q::number, 1, "quentar_clear_logs_timer",
          "Log clearing counter"),
    gauge("user_variable_2", 255, Q::number, 1, "quentar_user_variable_2", "User variable 2"),
    info("app_version", 299, "Application version"),
    info("net_version", 300, "Network version"),
    gauge("ip_settings", 305, Q::number, 1, "quentar_ip_settings", "IP settings"),
    info("serial_number", 316, "Serial number"),
};

// Both lists in field-index order, a field's own entry before its derived items.
constexpr bool before(const Entry &a, const Entry &b)
{
    // The field index decides first, whichever of the two lists an entry comes from.
    if (a.field != b.field)
        return a.field < b.field;
    // Within one field the entry that is not derived goes first, so a reader of the table meets
    // the whole register before the parts taken from it. For field 64 that is aux_functions, then
    // the aux modes and functions.
    if (a.derived != b.derived)
        return !a.derived;
    // Orders the derived items of one field: items 4 and 5 for field 29, items 7 to 10 for field
    // 64. The block is not compared, which works because the derived items of each of these fields
    // lie in a single block; a field with derived items in two blocks would need it as well.
    return a.item < b.item;
}
// Merges the two lists into one sorted table. They can therefore be kept apart by purpose in the
// source, and a new entry can go into either without regard to the other.
constexpr auto joined()
{
    // The size is the sum of both lists, so the copies below fill it exactly. The braces give each
    // element a value first, which a constant expression needs before it can assign to or read
    // from them.
    std::array<Entry, kBlockEntries.size() + kFieldEntries.size()> all{};
    // Runs on through both loops, so the second list starts right behind the first; at the end it
    // equals all.size().
    std::size_t n = 0;
    // The block entries come first, but their place here has no lasting effect, as the sort below
    // goes by field index and not by list.
    for (const Entry &e : kBlockEntries)
        all[n++] = e;
    for (const Entry &e : kFieldEntries)
        all[n++] = e;
    // Insertion sort: each entry moves down by swaps until the one below it no longer belongs
    // after it. status_roll, field 12, starts behind all block entries and ends at index 4, after
    // field 10 and before field 14. The test j > 0 has to come before the comparison, or all[j -
    // 1] would be read outside the array. Equal entries are not swapped. The work grows with the
    // square of the table, at most 16471 swaps for 182 entries, and is done by the compiler, not
    // at run time.
    for (std::size_t i = 1; i < all.size(); ++i)
        for (std::size_t j = i; j > 0 && before(all[j], all[j - 1]); --j)
            std::swap(all[j], all[j - 1]);
    return all;
}
// Being constexpr, the table exists before any code runs, so other static initializers may use it,
// and the checks below can examine it during the build. They look at the joined table because a
// clash between the two lists would not show in either list alone.
constexpr auto kEntries = joined();

// A key names the value for the outputs, so one used twice would make two values
// indistinguishable. Similar registers therefore get numbered keys, such as absorb_time,
// absorb_time_2 and absorb_time_3.
static_assert(checks::keys_valid(kEntries), "keys must be snake_case and unique");
// Guards the result of joined(). If the sort or before() is changed, code that relies on the order
// does not find out at run time.
static_assert(checks::fields_ordered(kEntries), "entries go in field-index order");
// A factor of 0 would turn each reading into 0 and could not be undone when a set value is
// converted back.
static_assert(checks::factors_valid(kEntries), "every factor is non-zero");
// Units come from traits(), so a failure here points to that function or to an entry built without
// measure().
static_assert(checks::units_valid(kEntries), "quantities with a unit carry it");
// The name is written by hand while the scale comes from the quantity, so the two can drift apart:
// a gauge of Q::energy has to be named in joules, not in kWh, because its value is multiplied by
// 3.6e6.
static_assert(checks::metrics_valid(kEntries), "metric names valid, in base units");
// Matters most for the resting reasons, where several states describe the same cause and differ
// only by the number in the key.
static_assert(checks::states_valid(kEntries), "state sets have unique states");
// Covers the arguments given to settable(), where minimum, maximum and step are three plain
// numbers that are easily swapped.
static_assert(checks::ranges_valid(kEntries), "writable entries have a sound range");
// Covers the arguments of within() in the same way, and keeps bounds off texts and state sets, for
// which a lowest and highest value mean nothing.
static_assert(checks::bounds_valid(kEntries), "plausible bounds only on numbers, sound");
// The joined table has 182 entries: 66 from the block list and 116 from the other. Six of them are
// derived and share a field with another entry, which leaves 176. Adding a field's own entry means
// raising this number; adding a derived item does not.
static_assert(checks::own_entries(kEntries) == 176, "one entry for each field that has a value");
// Items are numbered from 0, so 15 items end at 14. Entries kept out of Home Assistant, such as
// device_model, count here too.
static_assert(checks::blocks_complete(kEntries, 1, 15), "block 1 items 0-14 once each");
// The entries are written in field order, not item order, so a missing or doubled item is hard to
// see by eye: the list for this block begins with items 1, 2, 10 and 6.
static_assert(checks::blocks_complete(kEntries, 2, 23), "block 2 items 0-22 once each");
// Four of these items come from field 64 alone, through derived(). An item added to the block
// needs both its entry and a higher count here.
static_assert(checks::blocks_complete(kEntries, 3, 25), "block 3 items 0-24 once each");

}  // namespace

// The span refers to the static table and owns nothing, so it stays valid for the whole run, costs
// nothing to copy and gives read access only. Entries come in field order, and a field with
// derived items has several in a row, so a search by field index has to look at the entries that
// follow the first match as well.
std::span<const Entry> entries() { return kEntries; }

}  // namespace qmodel
