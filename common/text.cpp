/*
 * Turns Latin-1 into UTF-8, as a string or into a fixed buffer, and trims texts; trim() gives a
 * view of the caller's characters, which must outlive it.
 */
#include "common/text.h"

namespace qcommon {

namespace {

// One Latin-1 byte as UTF-8: one byte, or two.
std::size_t encode(unsigned char c, char *out)
{
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    // The top two bits go into the first byte and the low six into the second: 0xE9 becomes 0xC3
    // 0xA9.
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
}

}  // namespace

std::string latin1_to_utf8(const char *text)
{
    std::string out;
    if (text == nullptr)
        return out;
    char c[2];
    for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p)
        out.append(c, encode(*p, c));
    return out;
}

std::size_t latin1_to_utf8(const char *text, char *out, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t n = 0;
    for (const auto *p = reinterpret_cast<const unsigned char *>(text); text != nullptr && *p != 0;
         ++p) {
        const std::size_t k = *p < 0x80 ? 1 : 2;
        // Equality stops too, which keeps a byte for the terminator: with size 3, one two-byte
        // character fits and nothing after it.
        if (n + k >= size)
            break;
        n += encode(*p, out + n);
    }
    out[n] = '\0';
    return n;
}

std::string_view trim(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t first = 0;
    std::size_t end = text.size();
    while (first < end && blank(text[first]))
        ++first;
    while (end > first && blank(text[end - 1]))
        --end;
    return text.substr(first, end - first);
}

}  // namespace qcommon
