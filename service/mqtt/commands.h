// Commands from MQTT, checked against the field model before anything goes
// near the controller: the topic must be <base>/<device>/set/<key> for an
// entity that is offered as writable, the payload a plain decimal number
// within the field's range and on its step (or one of a mode's states), or
// PRESS for the EEPROM save button.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "field_model.h"
#include "mqtt/discovery.h"

namespace qd {

// The longest payload a command may have ("27.2", "on_solar", "PRESS").
inline constexpr std::size_t kMaxCommandPayload = 32;

struct Command {
    enum class Kind { write, save };
    Kind kind = Kind::write;
    const qmodel::Entry *entry = nullptr;  // write: the field
    uint16_t raw = 0;                      // write: the register value
    double value = 0;                      // write: in the entry's unit
};

struct Checked {
    bool ok = false;
    Command command;
    // Where the answer goes: the key named by the topic when it is one the
    // service could answer for (a short snake_case word), else empty: then
    // the answer goes to MqttLayout::result_without_key().
    std::string key;
    std::string reason;  // when not ok: "refused: ..." text without the prefix
};

// `writable` holds the keys offered as number or select entities.
Checked check_command(const MqttLayout &layout, const std::set<std::string, std::less<>> &writable,
                      std::string_view topic, std::string_view payload);

// A value in the entry's unit for logs and answers: "27.2 V", "on_solar".
std::string value_text(const qmodel::Entry &entry, double value);

}  // namespace qd
