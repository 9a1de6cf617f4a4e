/*
 * Opens and closes the one Modbus connection.
 */
#pragma once

#include <cstdint>

namespace qd {

// Drops any open connection first, even when the arguments are invalid.
int32_t connect_controller(const char *ip, int32_t port);
// Returns 1, or kAlreadyDisconnected without a connection.
int32_t disconnect_controller();

}  // namespace qd
