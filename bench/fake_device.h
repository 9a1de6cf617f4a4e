// A controller without a wire: the library's transactions, replaced at link
// time by reads and writes of an in-memory register image. The pure
// benchmarks link the library's own sources with this in place of
// connection/link.cpp, so that classification, bookkeeping and rendering run
// exactly as shipped, minus the round trip.
#pragma once

#include <cstdint>

namespace qbench {

// Registers 1-65536 by register number (index 0 unused), preset to the
// simulator's default image of a 250 TR.
extern uint16_t fake_registers[65536 + 1 + 4];
void load_fake_image();

// Transactions made through the fake link so far.
extern unsigned long fake_transactions;

}  // namespace qbench
