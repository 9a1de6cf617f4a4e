// Turning the registers of a field into its text and unit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "catalogue/catalogue.h"
#include "core/state.h"

namespace qd {

// What a read brought: up to four registers from the field's own on, and
// for one or two registers the value they form (r0, or r1 * 65536 + r0).
struct Registers {
    uint16_t r[4];
    uint32_t value;
};

// Renders `regs` as `show` says into `out` (may leave it empty).
void render_value(Show show, const Registers &regs, char *out, std::size_t out_size);

// The unit suffix of a rendering: the number's unit, a single blank for
// the texts.
const Unit &unit_of(Show show);

}  // namespace qd
