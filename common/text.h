// Texts as the controller sends them (Latin-1) turned into UTF-8 for the
// tool's and the service's output.
#pragma once

#include <string>

namespace qcommon {

// Each byte as the character of the same code; empty for a null pointer.
std::string latin1_to_utf8(const char *text);

}  // namespace qcommon
