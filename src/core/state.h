// The process-wide state that every export shares. It starts zeroed at load
// and nothing runs at load or unload.
#pragma once

#include <cstddef>
#include <cstdint>

struct _modbus;

namespace qd {

inline constexpr std::size_t kValueTextSize = 32;  // 31 characters and the terminator
inline constexpr std::size_t kUnitSize = 16;
inline constexpr std::size_t kErrorTextSize = 64;
inline constexpr std::size_t kIpTextSize = 16;

// A unit suffix: a fixed-size text, so that setting one is a plain copy of
// the whole array.
struct Unit {
    char text[kUnitSize];
};

// Raw value of a read that produced no number.
inline constexpr int32_t kNoRawValue = 9999;

// What the last read left for the accessors. A failed read leaves part of it
// as it was (the reader says which).
struct LastField {
    const char *name;  // null before the first read
    uint16_t index;
    uint16_t reg;
    int32_t raw;
    Unit unit;
};

struct State {
    char value_text[kValueTextSize];
    char error_text[kErrorTextSize];
    LastField last;

    // The one connection of the process; null when there is none.
    _modbus *ctx;
    // A transaction on `ctx` failed: whatever arrives late for it must be
    // discarded before the next transaction.
    bool flush_pending;
    char ip_text[kIpTextSize];
    int32_t port;
};

extern State g;

// Replace the error text with plain text (never a template).
void set_error(const char *text);

}  // namespace qd
