// What differs between the platforms the library builds for.
#pragma once

#include <cstddef>

namespace qd {

// Blocks the calling thread for `ms` milliseconds.
void sleep_ms(int ms);

// Overwrites `size` bytes at `data` with zeros, also where the compiler
// sees no later read.
void wipe(void *data, std::size_t size);

// True when a socket opened now would get a descriptor that the Modbus
// library can wait on (its select() cannot take descriptors of FD_SETSIZE
// or more).
bool socket_slot_available();

}  // namespace qd
