// Renders every field and every block item from arbitrary register values
// (and arbitrary read failures) and checks what a host can see: the value
// text, the unit and the error text stay terminated within their buffers, and
// nothing written into one buffer spills into the one beside it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_input.h"
#include "link_fuzz.h"
#include "quentardll.h"

namespace {

constexpr int kFields = 318;
constexpr int kItems[] = {15, 23, 25};  // items of blocks 1, 2, 3

// Every unit a field can carry.
constexpr std::string_view kUnits[] = {" ",  "deg C",   "Volts",   "Amps",        "Watts", "kWh",
                                       "Ah", "Minutes", "Seconds", "Millisecond", " kWh",  " Ah"};

bool known_unit(const char *unit)
{
    for (const std::string_view u : kUnits)
        if (u == unit)
            return true;
    return false;
}

void check_texts(const char *value, const char *what)
{
    using qfuzz::check;
    check(value != nullptr, "value text is null", what);
    check(std::memchr(value, '\0', 32) != nullptr, "value text not terminated within 32", what);
    const char *unit = GetLastQFieldSufx();
    check(std::memchr(unit, '\0', 16) != nullptr, "unit not terminated within 16", what);
    check(known_unit(unit), "unknown unit", unit);
    const char *error = GetLastQProgramError();
    check(std::memchr(error, '\0', 64) != nullptr, "error text not terminated within 64", what);
    // Valid numbers only: a read writes no message but the block failure.
    const std::string_view e = error;
    check(e.empty() || e == "ReadBlockFieldError", "unexpected error text", error);
    const char *name = GetLastQFieldName();
    check(name != nullptr && std::strlen(name) < 64, "field name", what);
    check(GetLastQFieldNumber() >= 0 && GetLastQFieldNumber() < kFields, "field index", what);
    check(GetLastQModbus() >= 4101 && GetLastQModbus() <= 20493, "register number", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    qfuzz::set_registers(data, size);
    for (int field = 0; field < kFields; ++field)
        check_texts(GetFormatedQuentarFldVal(field), "field");
    for (int block = 1; block <= 3; ++block)
        for (int item = 0; item < kItems[block - 1]; ++item)
            check_texts(GetQFieldByBlock(block, item), "block item");
    return 0;
}
