// The texts quentar-sim takes from its user: register numbers and values,
// image files, the password, and control lines on standard input.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qsim::program {

// A whole string as an integer: decimal (with an optional sign) or 0x hex;
// blanks around it are ignored.
bool parse_integer(const std::string &text, long long &out);
// A register value: 0-65535, 0x0000-0xFFFF, or -32768..-1 stored as its
// 16-bit two's complement.
bool parse_value(const std::string &text, uint16_t &out);
// A register number, 1-65536.
bool parse_register(const std::string &text, int &out);
// "REG=VALUE" or "REG VALUE".
bool parse_assignment(const std::string &text, int &reg, uint16_t &value);
// A signed or unsigned 32-bit number, decimal or 0x hex.
bool parse_password(const std::string &text, int32_t &out);
// A control line: "set REG VALUE" (or "set REG=VALUE").
bool parse_control(const std::string &line, int &reg, uint16_t &value);

using Image = std::vector<std::pair<int, uint16_t>>;
// Register image file: one "REG VALUE" or "REG=VALUE" a line, '#' starts a
// comment, blank lines are skipped. On failure `error` says where.
bool read_image(const std::string &path, Image &out, std::string &error);

}  // namespace qsim::program
