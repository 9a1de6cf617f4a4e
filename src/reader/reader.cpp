// The field reader: one read request per field, rendered as its catalogue
// row says.
#include "reader/reader.h"

#include <algorithm>
#include <cstdio>

#include "catalogue/catalogue.h"
#include "connection/link.h"
#include "core/codes.h"
#include "core/text.h"
#include "reader/render.h"

namespace qd {
namespace {

// How many registers a read of the row asks for; 0 when it has no value.
int registers_of(const FieldRow &row)
{
    switch (row.kind) {
    case kOne:
        return 1;
    case kTwo:
        return 2;
    case kSpecial:
        return row.show == Show::kMac ? 3 : row.show == Show::kDeviceName ? 4 : 0;
    default:  // not implemented, continuation rows, unknown kinds
        return 0;
    }
}

// The result of a failed read, by the count of registers asked for.
constexpr int kReadFailed[] = {kNoValue, kRead1Failed, kRead2Failed, kReadMacFailed,
                               kReadNameFailed};

}  // namespace

int read_field(char *out, std::size_t out_size, int32_t number, LastField &last)
{
    const std::size_t n = std::min(out_size, kValueTextSize);
    if (out != nullptr)
        out[0] = '\0';
    last.name = "";
    last.raw = kNoRawValue;

    const Classified field = classify(number);
    if (field.outcome != kFound) {
        const bool bad_index = field.outcome == kNotAFieldIndex;
        set_error(bad_index ? kMsgInvalidField : kMsgInvalidRegister);
        if (out != nullptr)
            copy_text(out, n, kProgramError);
        return bad_index ? kInvalidField : kInvalidRegister;
    }
    const FieldRow &row = field_row(field.index);
    last.reg = field.reg;
    last.index = field.index;
    last.name = row.name;

    const int count = registers_of(row);
    if (count > 0) {
        Registers regs{};
        if (link_read(field.reg, count, regs.r) == -1) {
            if (row.show == Show::kDeviceName)
                std::fprintf(stderr, "%s\n", library_error_text());
            return kReadFailed[count];
        }
        if (count <= 2) {
            regs.value = static_cast<uint32_t>(regs.r[1]) << 16 | regs.r[0];
            last.raw = static_cast<int32_t>(regs.value);
        }
        if (out != nullptr)
            render_value(row.show, regs, out, n);
    }
    last.unit = unit_of(row.show);
    return count;
}

}  // namespace qd
