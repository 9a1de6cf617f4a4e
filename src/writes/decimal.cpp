#include "writes/decimal.h"

#include <algorithm>
#include <cctype>

namespace qd {

int32_t parse_decimal(const char *text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (std::isspace(*p))
        ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    // Accumulate the magnitude, stopping at the limit of the sign's range.
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    int64_t magnitude = 0;
    for (; std::isdigit(*p); ++p)
        if (magnitude < limit)
            magnitude = std::min<int64_t>(magnitude * 10 + (*p - '0'), limit);
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace qd
