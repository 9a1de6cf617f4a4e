#include "core/text.h"

#include <cstring>

namespace qd {

// On the path of every read: a bounded copy, cheaper than a formatted one.
void copy_text(char *out, std::size_t out_size, std::string_view text)
{
    if (out_size == 0)
        return;
    std::size_t n = 0;
    while (n < text.size() && n + 1 < out_size && text[n] != '\0')
        ++n;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

void copy_text(char *out, std::size_t out_size, const char *text)
{
    if (out_size == 0)
        return;
    const std::size_t n = strnlen(text, out_size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

}  // namespace qd
