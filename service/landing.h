// The page at "/".
#pragma once

#include <string>

namespace qd {

std::string landing_page(const std::string &name);

}  // namespace qd
