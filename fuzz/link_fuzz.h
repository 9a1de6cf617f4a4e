// The register source of the render target's transactions (link_fuzz.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qfuzz {

// Reads from now on take their values from these bytes, cyclically.
void set_registers(const uint8_t *data, std::size_t size);
// Reads made so far.
unsigned long reads();

}  // namespace qfuzz
