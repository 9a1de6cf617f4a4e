#pragma once

#include <cstdint>

namespace qd {

// Reads item `item` of block view `block` (1-3) into the value text.
const char *read_block_item(int32_t block, int32_t item);

}  // namespace qd
