/*
 * Defines the shared state and replaces its error text, cut to 63 characters.
 */
#include "core/state.h"

#include <cstdio>

namespace qd {

State g{};

void set_error(const char *text) { std::snprintf(g.error_text, sizeof g.error_text, "%s", text); }

}  // namespace qd
