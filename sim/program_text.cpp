/*
 * Turns text from the user or from an image file into checked numbers. parse_integer() does the
 * conversion; the value, register and password parsers call it and add their own ranges, and
 * parse_assignment() joins two of them for control lines and image lines alike. Bad text makes a
 * parser return false; read_image() also says which line was at fault.
 */
#include "program_text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

namespace qsim::program {
namespace {

std::string trim(const std::string &s)
{
    const char *ws = " \t\r\n";
    const std::size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos)
        return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

}  // namespace

bool parse_integer(const std::string &text, long long &out)
{
    const std::string s = trim(text);
    if (s.empty())
        return false;
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    // strtoull() would itself skip blanks or take a sign after the prefix, so "0x-1" is refused
    // here by asking for a digit.
    if (hex && !std::isxdigit(static_cast<unsigned char>(s[2])))
        return false;
    errno = 0;
    char *end = nullptr;
    const long long v = hex ? static_cast<long long>(std::strtoull(s.c_str() + 2, &end, 16))
                            : std::strtoll(s.c_str(), &end, 10);
    // At most eight digits may follow 0x, so a hex value stays within 0xFFFFFFFF and the cast
    // above can't turn it negative.
    if (errno != 0 || end == nullptr || *end != '\0' || (hex && s.size() > 10))
        return false;
    out = v;
    return true;
}

bool parse_value(const std::string &text, uint16_t &out)
{
    long long v = 0;
    if (!parse_integer(text, v) || v < -32768 || v > 65535)
        return false;
    out = static_cast<uint16_t>(v & 0xFFFF);
    return true;
}

bool parse_register(const std::string &text, int &out)
{
    long long v = 0;
    const std::string s = trim(text);
    if (s.empty() || s[0] == '-' || s[0] == '+' || !parse_integer(s, v) || v < 1 || v > 65536)
        return false;
    out = static_cast<int>(v);
    return true;
}

bool parse_assignment(const std::string &text, int &reg, uint16_t &value)
{
    std::size_t cut = text.find('=');
    // Without '=', the first blank after any leading ones divides the text: "4160 4" gives "4160"
    // and "4".
    if (cut == std::string::npos)
        cut = text.find_first_of(" \t", text.find_first_not_of(" \t"));
    if (cut == std::string::npos)
        return false;
    // reg is already written when the value part fails, so neither output counts unless the result
    // is true.
    return parse_register(text.substr(0, cut), reg) && parse_value(text.substr(cut + 1), value);
}

bool parse_password(const std::string &text, int32_t &out)
{
    long long v = 0;
    if (!parse_integer(text, v) || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX))
        return false;
    // 4294967295 and -1 both become -1.
    out = static_cast<int32_t>(static_cast<uint32_t>(v & 0xFFFFFFFF));
    return true;
}

bool parse_control(const std::string &line, int &reg, uint16_t &value)
{
    const std::string s = trim(line);
    if (s.size() < 4 || s.compare(0, 3, "set") != 0 || (s[3] != ' ' && s[3] != '\t'))
        return false;
    return parse_assignment(trim(s.substr(4)), reg, value);
}

bool read_image(const std::string &path, Image &out, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read image file " + path;
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string body = trim(line.substr(0, line.find('#')));
        if (body.empty())
            continue;
        int reg = 0;
        uint16_t value = 0;
        if (!parse_assignment(body, reg, value)) {
            error = path + ":" + std::to_string(number) + ": expected REG VALUE or REG=VALUE";
            return false;
        }
        // Entries keep file order, repeated registers included.
        out.emplace_back(reg, value);
    }
    return true;
}

}  // namespace qsim::program
