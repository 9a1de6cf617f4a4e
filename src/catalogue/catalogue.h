// The controller's field catalogue: 318 fields over three register bands,
// addressed by field index (0-317) or register number.
#pragma once

#include <cstdint>

namespace qd {

// How many registers a field spans, and whether it is read at all.
enum FieldKind : uint8_t {
    kSpecial = 0,  // several registers: the MAC address or the device name
    kOne = 1,      // one register
    kTwo = 2,      // two registers, low word first
    kNone = 3,     // not implemented: nothing is read
    kCont = 4,     // a later register of a multi-register field
};

// How a field's value is rendered.
enum FormatCode : uint8_t {
    kPlain = 0,
    kByIndex = 1,  // labels and composite texts, one rendering per field
    kTemperature = 2,
    kNoFormat = 3,
    kVolts = 4,
    kAmps = 5,
    kWatts = 6,
    kKwh = 8,
    kAh = 9,
    kIpv4 = 10,
    kMac = 11,
    kSeconds = 12,
    kMillis = 13,
    kMinutes = 14,
    kSerial = 15,
};

// How the reader renders a field's value. The numbers come first: their
// template and unit stand in the reader's table of numbers, in this order.
enum class Show : uint8_t {
    // numbers: one register (r0), or two (r1 * 65536 + r0)
    kNumber,                // "%u"
    kTemperature,           // tenths, "deg C"
    kVolts,                 // signed tenths, "Volts"
    kAmps,                  // signed tenths, "Amps"
    kWatts,                 // "%u", "Watts"
    kTenthsKwh,             // tenths, "kWh"
    kAh,                    // "%u", "Ah"
    kSeconds,               // "%u", "Seconds"
    kSecondsAsMinutes,      // whole minutes of a count of seconds, "Minutes"
    kMilliseconds,          // "%u", "Millisecond"
    kMinutes,               // "%u", "Minutes"
    kTotalKwh,              // two registers, "%u", " kWh"
    kTotalAh,               // two registers, "%u", " Ah"
    kSignedAh,              // two registers, signed, " Ah"
    kAccessoryTemperature,  // the low byte less 50, "deg C"
    // texts
    kNothing,     // nothing is read: no value
    kBlank,       // read, shown as an empty text
    kIpv4,        // two registers, dotted
    kMac,         // three registers
    kDeviceName,  // four registers of characters
    kModel,       // device model and PCB revision
    kBuildDate,   // two registers: month, day and year
    kChargeStage,
    kMpptMode,
    kLedMode,
    kRestingReason,
};
inline constexpr int kNumberShows = static_cast<int>(Show::kAccessoryTemperature) + 1;

struct FieldRow {
    uint8_t format;
    uint8_t kind;
    uint8_t writable;
    uint32_t reg;  // first holding register, 1-based
    Show show;
    const char *name;
};

inline constexpr int kFieldCount = 318;

// Row and name of field index 0-317 (the caller checks the range).
const FieldRow &field_row(int index);
const char *field_name(int index);

// What a caller's number names: a field index (below 4100) or a register
// number (4100 and above).
enum Lookup : uint8_t {
    kFound = 0,
    kNotAFieldIndex,  // below 4100, but not 0-317
    kNotARegister,    // 4100 or above, but in no register band
};

struct Classified {
    Lookup outcome;
    uint16_t index;
    uint16_t reg;
};
Classified classify(int32_t number);

// The register number of field index 0-317; -1 outside.
int32_t field_register(int32_t index);
// 1 when field index 0-317 is writable; 0 otherwise, also outside.
int32_t field_writable(int32_t index);

}  // namespace qd
