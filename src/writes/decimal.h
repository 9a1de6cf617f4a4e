#pragma once

#include <cstdint>

namespace qd {

// Decimal text to a signed 32-bit value: leading white space, an optional
// sign, then digits up to the first non-digit. No digits gives 0; values
// beyond the 32-bit range give the nearest limit.
int32_t parse_decimal(const char *text);

}  // namespace qd
