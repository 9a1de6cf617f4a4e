#pragma once

#include <cstddef>
#include <cstdint>

namespace qd {

// Reads the field that `number` names (field index or register number) and
// renders it into `out` (at least 32 bytes; at most 31 characters are
// written). Updates the last-field record and the unit. Returns the count of
// registers read (1-4), 0 when the field has no readable value, or a
// negative code (see api/codes.h).
int read_field(char *out, std::size_t out_size, int32_t number);

}  // namespace qd
