// One raw row per sweep: the sweep's values packed into a blob, ten bytes a
// value (the series' id, two bytes, and the value's IEEE double, eight, both
// little-endian), so that a sweep is one row to write and one to read.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qd::history {

inline constexpr std::size_t kPackedValueBytes = 10;
inline constexpr int64_t kMaxPackedSeries = 0xffff;

void pack_value(std::string &out, int64_t series, double value);

// Calls f(series, value) for each value in the blob; a trailing part too
// short for a value is left out.
template <typename F> void unpack_values(std::string_view blob, F f);

// Adds the aggregate quentar_pack(series, v) to a connection: the blob of a
// group's values (the schema's migration to one row per sweep uses it).
int add_pack_function(sqlite3 *db);

// ---- inline ----------------------------------------------------------------

double unpack_double(const unsigned char *p);

template <typename F> void unpack_values(std::string_view blob, F f)
{
    const auto *p = reinterpret_cast<const unsigned char *>(blob.data());
    for (std::size_t at = 0; at + kPackedValueBytes <= blob.size(); at += kPackedValueBytes) {
        const int64_t series = p[at] | (p[at + 1] << 8);
        f(series, unpack_double(p + at + 2));
    }
}

}  // namespace qd::history
