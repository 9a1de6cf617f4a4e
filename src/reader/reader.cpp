// The field reader: one read request per field, rendered by kind and format.
#include "reader/reader.h"

#include <algorithm>
#include <cstdio>

#include "catalogue/catalogue.h"
#include "connection/link.h"
#include "core/codes.h"
#include "core/state.h"
#include "core/text.h"
#include "reader/render.h"

namespace qd {
namespace {

constexpr int kMacField = 5;
constexpr int kNameField = 109;
constexpr int kFloatTimeField = 37;  // seconds, shown as minutes

int16_t as_signed(uint16_t v) { return static_cast<int16_t>(v); }

// One register (v = r0).
void render_one(const FieldRow &row, int index, const uint16_t *r, char *out, std::size_t n,
                char *unit)
{
    const uint16_t v = r[0];
    const unsigned u = v;
    switch (row.format) {
    case kByIndex:
        render_by_index(kOne, index, r, out, n, unit, kUnitSize);
        break;
    case kTemperature:
        std::snprintf(out, n, "%.1f", u / 10.0);
        copy_text(unit, kUnitSize, "deg C");
        break;
    case kVolts:
        std::snprintf(out, n, "%.1f", as_signed(v) / 10.0);
        copy_text(unit, kUnitSize, "Volts");
        break;
    case kAmps:
        std::snprintf(out, n, "%.1f", as_signed(v) / 10.0);
        copy_text(unit, kUnitSize, "Amps");
        break;
    case kWatts:
        std::snprintf(out, n, "%u", u);
        copy_text(unit, kUnitSize, "Watts");
        break;
    case kKwh:
        std::snprintf(out, n, "%.1f", u / 10.0);
        copy_text(unit, kUnitSize, "kWh");
        break;
    case kAh:
        std::snprintf(out, n, "%u", u);
        copy_text(unit, kUnitSize, "Ah");
        break;
    case kSeconds:
        if (index == kFloatTimeField) {
            std::snprintf(out, n, "%u", u / 60);
            copy_text(unit, kUnitSize, "Minutes");
        } else {
            std::snprintf(out, n, "%u", u);
            copy_text(unit, kUnitSize, "Seconds");
        }
        break;
    case kMillis:
        std::snprintf(out, n, "%u", u);
        copy_text(unit, kUnitSize, "Millisecond");
        break;
    case kMinutes:
        std::snprintf(out, n, "%u", u);
        copy_text(unit, kUnitSize, "Minutes");
        break;
    default:  // kPlain
        std::snprintf(out, n, "%u", u);
        break;
    }
}

// Two registers, r0 the low and r1 the high word.
void render_two(const FieldRow &row, int index, const uint16_t *r, char *out, std::size_t n,
                char *unit)
{
    const uint32_t raw = static_cast<uint32_t>(r[1]) << 16 | r[0];
    switch (row.format) {
    case kByIndex:
        render_by_index(kTwo, index, r, out, n, unit, kUnitSize);
        break;
    case kKwh:
        std::snprintf(out, n, "%u", raw);
        copy_text(unit, kUnitSize, " kWh");
        break;
    case kAh:
        std::snprintf(out, n, "%u", raw);
        copy_text(unit, kUnitSize, " Ah");
        break;
    case kIpv4:
        std::snprintf(out, n, "%u.%u.%u.%u", low_byte(r[0]), high_byte(r[0]), low_byte(r[1]),
                      high_byte(r[1]));
        break;
    default:  // kPlain, kSerial
        std::snprintf(out, n, "%u", raw);
        break;
    }
}

// The MAC address: from the last register to the first, high byte first.
void render_mac(const uint16_t *r, char *out, std::size_t n)
{
    std::snprintf(out, n, "%02X:%02X:%02X:%02X:%02X:%02X", high_byte(r[2]), low_byte(r[2]),
                  high_byte(r[1]), low_byte(r[1]), high_byte(r[0]), low_byte(r[0]));
}

// The device name: eight characters, low byte first in each register,
// ending early at a zero byte.
void render_name(const uint16_t *r, char *out, std::size_t n)
{
    char name[9];
    for (std::size_t i = 0; i < 4; ++i) {
        name[2 * i] = static_cast<char>(low_byte(r[i]));
        name[2 * i + 1] = static_cast<char>(high_byte(r[i]));
    }
    name[8] = '\0';
    copy_text(out, n, name);
}

}  // namespace

int read_field(char *out, std::size_t out_size, int32_t number)
{
    const std::size_t n = std::min(out_size, kValueTextSize);
    char unit[kUnitSize] = " ";
    out[0] = '\0';
    g.field_name = "";
    g.raw_value = kNoRawValue;

    const Classified field = classify(number);
    if (field.outcome != kFound) {
        const bool bad_index = field.outcome == kNotAFieldIndex;
        set_error(bad_index ? kMsgInvalidField : kMsgInvalidRegister);
        copy_text(out, n, kProgramError);
        return bad_index ? kInvalidField : kInvalidRegister;
    }
    g.register_number = field.reg;
    g.field_index = field.index;
    g.field_name = field_name(field.index);

    const FieldRow &row = field_row(field.index);
    uint16_t r[4] = {};
    int result = kNoValue;
    switch (row.kind) {
    case kOne:
        if (link_read(field.reg, 1, r) == -1)
            return kRead1Failed;
        g.raw_value = r[0];
        render_one(row, field.index, r, out, n, unit);
        result = 1;
        break;
    case kTwo:
        if (link_read(field.reg, 2, r) == -1)
            return kRead2Failed;
        g.raw_value = static_cast<int32_t>(static_cast<uint32_t>(r[1]) << 16 | r[0]);
        render_two(row, field.index, r, out, n, unit);
        result = 2;
        break;
    case kSpecial:
        if (row.format == kMac && field.index == kMacField) {
            if (link_read(field.reg, 3, r) == -1)
                return kReadMacFailed;
            render_mac(r, out, n);
            result = 3;
        } else if (row.format == kByIndex && field.index == kNameField) {
            if (link_read(field.reg, 4, r) == -1) {
                std::fprintf(stderr, "%s\n", library_error_text());
                return kReadNameFailed;
            }
            render_name(r, out, n);
            result = 4;
        }
        break;
    default:  // not implemented, continuation rows, unknown kinds
        break;
    }
    copy_text(g.unit, sizeof g.unit, unit);
    return result;
}

}  // namespace qd
