#pragma once

#include <cstddef>
#include <cstdint>

#include "core/state.h"

namespace qd {

// Reads the field that `number` names (field index or register number) and
// renders it into `out` (at least 32 bytes; at most 31 characters are
// written), or renders nothing when `out` is null: for a caller that puts a
// text of its own in place of the rendering. Records the field in `last`: its name, index and
// register as soon as the number names a field, its raw value and unit once it is read. Returns the
// count of registers read (1-4), 0 when the field has no readable value, or a negative code (see
// core/codes.h).
int read_field(char *out, std::size_t out_size, int32_t number, LastField &last);

}  // namespace qd
