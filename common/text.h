// Texts as the controller sends them (Latin-1) turned into UTF-8 for the
// tool's and the service's output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qcommon {

// Each byte as the character of the same code; empty for a null pointer.
std::string latin1_to_utf8(const char *text);
// The same into `out` (`size` bytes, terminated; a character that does not
// fit whole is left out, and the rest with it), without allocating. Twice
// the length of the text, plus one, always holds it. Returns its length.
std::size_t latin1_to_utf8(const char *text, char *out, std::size_t size);

// Without the blanks, tabs and line ends at either end.
std::string_view trim(std::string_view text);

}  // namespace qcommon
