/*
 * Packs (series, value) pairs into fixed-size items, unpacks their doubles, and offers the same
 * packing to SQL as an aggregate. For each group, SQLite's aggregate context holds one pointer to
 * a string: pack_step creates the string and appends to it, and pack_final hands its bytes to
 * SQLite and frees it.
 */
#include "history/packed.h"

#include <bit>
#include <new>

namespace qd::history {

// The caller keeps `series` within 0 to kMaxPackedSeries, as only its low 16 bits are stored: 258
// becomes the bytes 2, 1, but 65536 would come back as 0.
void pack_value(std::string &out, int64_t series, double value)
{
    const auto bits = std::bit_cast<uint64_t>(value);
    char bytes[kPackedValueBytes];
    bytes[0] = static_cast<char>(series & 0xff);
    bytes[1] = static_cast<char>((series >> 8) & 0xff);
    for (int i = 0; i < 8; ++i)
        bytes[2 + i] = static_cast<char>((bits >> (8 * i)) & 0xff);
    out.append(bytes, sizeof bytes);
}

double unpack_double(const unsigned char *p)
{
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i)
        bits = (bits << 8) | p[i];
    return std::bit_cast<double>(bits);
}

namespace {

std::string **group_blob(sqlite3_context *context, int bytes)
{
    return static_cast<std::string **>(sqlite3_aggregate_context(context, bytes));
}

void pack_step(sqlite3_context *context, int, sqlite3_value **argv)
{
    // SQLite zeroes this memory when it first hands it out, so a null pointer inside marks the
    // group's first row.
    std::string **blob = group_blob(context, sizeof(std::string *));
    if (blob == nullptr) {
        sqlite3_result_error_nomem(context);
        return;
    }
    if (*blob == nullptr)
        *blob = new (std::nothrow) std::string;
    if (*blob == nullptr) {
        sqlite3_result_error_nomem(context);
        return;
    }
    const int64_t series = sqlite3_value_int64(argv[0]);
    if (series < 0 || series > kMaxPackedSeries) {
        sqlite3_result_error(context, "series id out of range", -1);
        return;
    }
    pack_value(**blob, series, sqlite3_value_double(argv[1]));
}

void pack_final(sqlite3_context *context)
{
    // Size 0 allocates nothing: the result is null for a group without rows, which gives an empty
    // blob.
    std::string **blob = group_blob(context, 0);
    if (blob == nullptr || *blob == nullptr) {
        sqlite3_result_zeroblob(context, 0);
        return;
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes before the string is deleted.
    sqlite3_result_blob(context, (*blob)->data(), static_cast<int>((*blob)->size()),
                        SQLITE_TRANSIENT);
    delete *blob;
    *blob = nullptr;
}

}  // namespace

int add_pack_function(sqlite3 *db)
{
    return sqlite3_create_function_v2(db, "quentar_pack", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                      nullptr, nullptr, pack_step, pack_final, nullptr);
}

}  // namespace qd::history
