#include "common/text.h"

namespace qcommon {

std::string latin1_to_utf8(const char *text)
{
    std::string out;
    if (text == nullptr)
        return out;
    for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
        if (*p < 0x80) {
            out += static_cast<char>(*p);
        } else {
            out += static_cast<char>(0xC0 | (*p >> 6));
            out += static_cast<char>(0x80 | (*p & 0x3F));
        }
    }
    return out;
}

}  // namespace qcommon
