// The label tables: fixed-width rows indexed by a value from the device.
#pragma once

#include <string_view>

namespace qd {

enum class Labels {
    kChargeStage,
    kLedMode,
    kMpptMode,
    kAuxMode,
    kRestingReason,
    kMonth,
};

// The label of `value` in `table`; false when the table has no row for it.
// A label ends at its row's first zero byte, or at the row's end.
bool find_label(Labels table, unsigned value, std::string_view &label);

// Label of an aux mode 0-3 ("Off", "Auto", "On", "?"); empty outside.
std::string_view aux_mode_label(unsigned value);

}  // namespace qd
