// Renderings chosen by field index (format code 1) and the label tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qd {

// The bytes of a register, as unsigned numbers.
inline unsigned high_byte(uint16_t v) { return static_cast<unsigned>(v) >> 8; }
inline unsigned low_byte(uint16_t v) { return static_cast<unsigned>(v) & 0xFFu; }

// Renders field `index` of format code 1 from the registers read (r[0] for
// one register, r[0] low and r[1] high word for two). Writes `out` (may
// leave it empty) and, for the accessory fields, the working unit.
void render_by_index(int kind, int index, const uint16_t *r, char *out, std::size_t out_size,
                     char *unit, std::size_t unit_size);

// Label of an aux mode 0-3 ("Off", "Auto", "On", "?"); empty outside.
std::string_view aux_mode_label(unsigned value);

}  // namespace qd
