// Bounded copies of fixed texts into the library's buffers.
#pragma once

#include <cstddef>
#include <string_view>

namespace qd {

// Copies `text` as plain text (never a template), cut to the buffer and
// ending at its first zero byte.
void copy_text(char *out, std::size_t out_size, std::string_view text);
// The same for a terminated text, read no further than the buffer holds.
void copy_text(char *out, std::size_t out_size, const char *text);

}  // namespace qd
