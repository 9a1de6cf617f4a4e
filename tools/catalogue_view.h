// What the tool knows without a controller: the library's own field
// catalogue (compiled from its source), seen as a host sees it.
#pragma once

#include <string>

namespace qtool {

inline constexpr int kFields = 318;

struct FieldInfo {
    int index = 0;
    int reg = 0;
    std::string name;  // UTF-8, trimmed
    int kind = 0;
    int format = 0;
    bool writable = false;
    std::string unit;  // what a read of this field shows as its unit
};

FieldInfo field_info(int index);  // index 0-317
// A read of the field asks the controller for a value (kinds 0, 1 and 2).
bool readable(int index);
// A read of the field gives a raw value (kinds 1 and 2).
bool has_raw(int index);
// The field's value is a label chosen by a code (format code 1, one register).
bool is_label(int index);
// "one", "two", "special", "none", "cont".
const char *kind_text(int kind);
// Why a field gives no value, for a field that is not readable.
std::string unreadable_reason(int index);

// A FIELD argument: a field index 0-317 or a register number of the
// catalogue. Throws UsageError with what is wrong.
int parse_field(const std::string &text);

}  // namespace qtool
