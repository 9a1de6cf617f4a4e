// The host-side field model: what each value the controller gives means to
// the programs that pass it on (JSON, InfluxDB, Prometheus, Home Assistant).
//
// The library reads a field (index 0-317) or a block item and hands back a
// rendered text, a unit text and a raw register value. An entry of this model
// names one such value with a stable key, says which quantity it is, which SI
// unit its number is given in and how to get there from the library's text,
// and how monitoring systems should see it. The model holds no register
// numbers and no device names: where and how to read stays the library's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qmodel {

enum class Quantity : std::uint8_t {
    voltage,      // V
    current,      // A
    power,        // W
    energy,       // kWh
    charge,       // Ah
    temperature,  // °C
    duration,     // s
    number,       // a plain count or setting without unit
    state,        // one of a fixed set of labels
    text,         // identity and network texts (model, date, addresses)
};

enum class Kind : std::uint8_t {
    gauge,      // a value that goes up and down
    counter,    // only grows (until the device is reset)
    state_set,  // one of the entry's states
    info,       // descriptive text, exported as a label of quentar_device_info
};

// A label the library shows for a device code.
struct State {
    std::string_view key;   // snake_case, unique within the entry
    std::string_view text;  // the library's label, bytes as it renders them
    int code;               // the device value that selects the label
    std::string_view name;  // in words a user would say; "" when the code is undocumented
};

// Where Home Assistant shows an entry: among the device's values, among its
// diagnostics, among them but disabled until a user enables it (raw
// registers, function numbers), or nowhere (command registers).
enum class HaRole : std::uint8_t { primary, diagnostic, disabled, none };

// Writable entries: the accepted values, in the entry's unit, and the step
// between two register values. raw = round(value * raw_per_unit), sent as the
// 16-bit two's complement for a negative number.
struct Range {
    double min = 0;
    double max = 0;
    double step = 0;
    double raw_per_unit = 0;
};

// The values a real controller can report for a measured value, in the
// entry's unit. A register that reads all ones (0xFFFF) or the lowest signed
// number (0x8000) renders far outside it. min == max: no bound known.
struct Bounds {
    double min = 0;
    double max = 0;
    constexpr bool known() const { return min < max; }
    constexpr bool holds(double v) const { return !known() || (v >= min && v <= max); }
};

struct Entry {
    std::string_view key;  // stable snake_case key, unique in the model
    int field;             // field index the library reads (0-317)
    int block;             // 1-3 when a block item gives this value, else 0
    int item;              // that block item, -1 when block is 0
    bool derived;          // the block item's text comes from bits of the field
    Quantity quantity;
    std::string_view unit;  // SI symbol of the number ("" for none)
    double factor;          // the library's rendered number * factor = value in unit
    Kind kind;
    std::span<const State> states;  // state_set only
    std::string_view metric;        // Prometheus family ("" for info)
    std::string_view state_label;   // state_set: the label naming the state
    double metric_factor;           // value in unit * metric_factor = metric's base unit
    std::string_view help;          // HELP text, also a description for humans
    std::string_view device_class;  // Home Assistant ("" for none)
    std::string_view state_class;   // Home Assistant: measurement, total_increasing or ""
    std::string_view ha_unit;       // Home Assistant unit_of_measurement
    HaRole ha_role;                 // Home Assistant: entity category and enabled by default
    bool writable;                  // the tool and the services may write it
    Range range;                    // writable only
    Bounds plausible;               // measured values: what a controller can report
};

// Every entry, in field-index order (derived block items after their field).
std::span<const Entry> entries();
const Entry *by_key(std::string_view key);
// The entry of the field's own rendering (never a derived block item).
const Entry *by_field(int field);
const Entry *by_block(int block, int item);
// The entries of block 1 (identity), 2 (status) or 3 (settings) in item
// order; empty for any other number.
std::span<const Entry *const> sweep(int block);
// The labels of quentar_device_info, alike in every program: the device
// type code under kDeviceTypeLabel, then each info entry's text under its
// key (the model text is field 0's, `device_model`).
inline constexpr std::string_view kDeviceTypeLabel = "device_type";
inline constexpr int kIdentityBlock = 1;
inline constexpr int kStatusBlock = 2;
inline constexpr int kSettingsBlock = 3;

// A value as the model reads it.
struct Value {
    enum class Type : std::uint8_t { number, state, text, failed };
    Type type = Type::failed;
    double number = 0;             // number: in the entry's unit
    const State *state = nullptr;  // state: the state matched
    std::string text;              // text: the library's text, trimmed; failed: why
    // failed because the number lies outside the entry's plausible bounds
    // (`number` holds it all the same)
    bool implausible = false;
};

// Reads the library's text (and raw register value, which picks the state when
// two labels read alike) as the entry says. A library text of "ProgramError"
// or one that does not fit the entry gives Type::failed with a reason; so
// does a number outside the entry's plausible bounds (with `implausible`).
Value interpret(const Entry &entry, std::string_view library_text,
                std::optional<std::int32_t> raw = std::nullopt);
// The same into `out`, whose text keeps its capacity: a caller reading over
// and over with one Value allocates only for a failure's reason.
void interpret(const Entry &entry, std::string_view library_text, std::optional<std::int32_t> raw,
               Value &out);

// The register value to write for a value in the entry's unit, or the reason
// it is refused (not writable, outside the range, between two steps).
struct RawValue {
    bool ok = false;
    std::uint16_t raw = 0;
    std::string reason;
};
RawValue to_raw(const Entry &entry, double value);
// A text as a user gives it: a number in the entry's unit, or for a state set
// a state key, its name, its label or its code.
RawValue to_raw(const Entry &entry, std::string_view text);
// The value in the entry's unit that a register value stands for (writable
// entries; nullopt for others).
std::optional<double> from_raw(const Entry &entry, std::uint16_t raw);

// The base unit word a Prometheus metric of the quantity ends with ("volts",
// "amperes", "watts", "joules", "coulombs", "celsius", "seconds"; "" for
// quantities without unit).
constexpr std::string_view base_unit(Quantity quantity)
{
    switch (quantity) {
    case Quantity::voltage:
        return "volts";
    case Quantity::current:
        return "amperes";
    case Quantity::power:
        return "watts";
    case Quantity::energy:
        return "joules";
    case Quantity::charge:
        return "coulombs";
    case Quantity::temperature:
        return "celsius";
    case Quantity::duration:
        return "seconds";
    case Quantity::number:
    case Quantity::state:
    case Quantity::text:
        break;
    }
    return "";
}
// The value in the metric's base unit.
inline double metric_value(const Entry &entry, double value) { return value * entry.metric_factor; }

}  // namespace qmodel
