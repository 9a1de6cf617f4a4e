// What differs between the platforms the library builds for: Linux and other
// POSIX systems (platform.cpp) and 64-bit Windows (platform_win.cpp). The rest
// of the library includes no system header beyond the C and C++ standard ones
// and the Modbus library's.
#pragma once

#include <cstddef>

namespace qd {

// Blocks the calling thread for `ms` milliseconds.
void sleep_ms(int ms);

// Overwrites `size` bytes at `data` with zeros, also where the compiler
// sees no later read.
void wipe(void *data, std::size_t size);

// True when `ip` is a dotted-decimal IPv4 address: exactly four decimal
// numbers of 0-255 without leading zeros, separated by dots, and nothing
// else (what inet_pton(AF_INET) accepts). `ip` is not null.
bool is_ipv4_text(const char *ip);

// True when a socket opened now would get a descriptor that the Modbus
// library can wait on (its select() cannot take descriptors of FD_SETSIZE
// or more on POSIX systems). When false, errno says why.
bool socket_slot_available();

// True when the Modbus library can wait on the connected socket `fd`.
bool socket_fits(int fd);

// Forgets the error of any earlier call, so that the failure of the Modbus
// library call that follows is reported by its own error.
void clear_socket_error();

// The Modbus library's description of the error of the library call that
// failed just now (modbus_strerror of its error number).
const char *last_error_text();

}  // namespace qd
