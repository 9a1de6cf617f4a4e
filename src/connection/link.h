// The library's Modbus transactions on the one connection. Each takes
// register numbers; the address on the wire is the register number - 1.
// Without a connection a transaction fails at once with errno ENOTCONN and
// sends nothing.
#pragma once

#include <cstdint>

namespace qd {

// Function code 3. Returns the count read, or -1.
int link_read(uint32_t reg, int count, uint16_t *dest);
// Function code 6. Returns 1, or -1.
int link_write(uint32_t reg, uint16_t value);
// Function code 16. Returns the count that the reply confirms, or -1.
int link_write_many(uint32_t reg, int count, const uint16_t *values);

// The library's description of the error number current now.
const char *library_error_text();

}  // namespace qd
