#include "reader/render.h"

#include <cstdio>
#include <iterator>
#include <string_view>

#include "catalogue/device_types.h"
#include "core/text.h"
#include "reader/labels.h"

namespace qd {
namespace {

// How a number is printed.
enum class Style : uint8_t {
    kWhole,          // "%u"
    kTenths,         // "%.1f" of the value / 10
    kSignedTenths,   // "%.1f" of the signed 16-bit value / 10
    kSixtieths,      // "%u" of the value / 60, the whole-number quotient
    kSigned,         // "%d" of the signed 32-bit value
    kLowByteLess50,  // "%.0f" of the low byte - 50
};

struct Number {
    Show show;
    Style style;
    Unit unit;
};

// The numbers, in the order of their renderings.
constexpr Number kNumbers[] = {
    {Show::kNumber,               Style::kWhole,         {" "}          },
    {Show::kTemperature,          Style::kTenths,        {"deg C"}      },
    {Show::kVolts,                Style::kSignedTenths,  {"Volts"}      },
    {Show::kAmps,                 Style::kSignedTenths,  {"Amps"}       },
    {Show::kWatts,                Style::kWhole,         {"Watts"}      },
    {Show::kTenthsKwh,            Style::kTenths,        {"kWh"}        },
    {Show::kAh,                   Style::kWhole,         {"Ah"}         },
    {Show::kSeconds,              Style::kWhole,         {"Seconds"}    },
    {Show::kSecondsAsMinutes,     Style::kSixtieths,     {"Minutes"}    },
    {Show::kMilliseconds,         Style::kWhole,         {"Millisecond"}},
    {Show::kMinutes,              Style::kWhole,         {"Minutes"}    },
    {Show::kTotalKwh,             Style::kWhole,         {" kWh"}       },
    {Show::kTotalAh,              Style::kWhole,         {" Ah"}        },
    {Show::kSignedAh,             Style::kSigned,        {" Ah"}        },
    {Show::kAccessoryTemperature, Style::kLowByteLess50, {"deg C"}      },
};

constexpr bool numbers_in_order()
{
    for (std::size_t i = 0; i < std::size(kNumbers); ++i)
        if (static_cast<std::size_t>(kNumbers[i].show) != i)
            return false;
    return std::size(kNumbers) == kNumberShows;
}
static_assert(numbers_in_order(), "one row for each number rendering, in their order");

unsigned high_byte(uint16_t v) { return static_cast<unsigned>(v) >> 8; }
unsigned low_byte(uint16_t v) { return static_cast<unsigned>(v) & 0xFFu; }

void print_number(Style style, uint32_t v, char *out, std::size_t n)
{
    switch (style) {
    case Style::kWhole:
        std::snprintf(out, n, "%u", v);
        break;
    case Style::kTenths:
        std::snprintf(out, n, "%.1f", v / 10.0);
        break;
    case Style::kSignedTenths:
        std::snprintf(out, n, "%.1f", static_cast<int16_t>(v) / 10.0);
        break;
    case Style::kSixtieths:
        std::snprintf(out, n, "%u", v / 60);
        break;
    case Style::kSigned:
        std::snprintf(out, n, "%d", static_cast<int32_t>(v));
        break;
    case Style::kLowByteLess50:
        std::snprintf(out, n, "%.0f", static_cast<double>(static_cast<int>(v & 0xFFu) - 50));
        break;
    }
}

// A label, or the value itself where the table has no row for it.
void put_label(Labels table, unsigned value, char *out, std::size_t n)
{
    std::string_view label;
    if (find_label(table, value, label))
        copy_text(out, n, label);
    else
        std::snprintf(out, n, "%u", value);
}

// Device model and PCB revision: the type code in the low byte, the
// revision in the high byte.
void render_model(uint16_t v, char *out, std::size_t n)
{
    const char *model = device_model(low_byte(v));
    if (model == nullptr) {
        copy_text(out, n, "Unknown_Device");
        return;
    }
    char revision[8];
    std::snprintf(revision, sizeof revision, "%u", high_byte(v));
    std::snprintf(out, n, "Quentar %s, (Rev %s )", model, revision);
}

// The build date: year in r0, month and day in r1.
void render_build_date(const uint16_t *r, char *out, std::size_t n)
{
    std::string_view month;
    char month_number[8];
    if (!find_label(Labels::kMonth, high_byte(r[1]), month)) {
        std::snprintf(month_number, sizeof month_number, "%u", high_byte(r[1]));
        month = month_number;
    }
    std::snprintf(out, n, "%.*s  %u  %u ", static_cast<int>(month.size()), month.data(),
                  low_byte(r[1]), static_cast<unsigned>(r[0]));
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

const Unit &unit_of(Show show)
{
    static constexpr Unit kBlank{" "};
    const auto number = static_cast<std::size_t>(show);
    return number < std::size(kNumbers) ? kNumbers[number].unit : kBlank;
}

void render_value(Show show, const Registers &regs, char *out, std::size_t n)
{
    const auto number = static_cast<std::size_t>(show);
    if (number < std::size(kNumbers)) {
        print_number(kNumbers[number].style, regs.value, out, n);
        return;
    }
    const uint16_t *r = regs.r;
    switch (show) {
    case Show::kIpv4:
        std::snprintf(out, n, "%u.%u.%u.%u", low_byte(r[0]), high_byte(r[0]), low_byte(r[1]),
                      high_byte(r[1]));
        break;
    case Show::kMac:
        render_mac(r, out, n);
        break;
    case Show::kDeviceName:
        render_name(r, out, n);
        break;
    case Show::kModel:
        render_model(r[0], out, n);
        break;
    case Show::kBuildDate:
        render_build_date(r, out, n);
        break;
    case Show::kChargeStage: {  // the stage code is the high byte
        const unsigned stage = high_byte(r[0]);
        put_label(Labels::kChargeStage, stage < 10 ? stage : stage < 18 ? 8 : 9, out, n);
        break;
    }
    case Show::kMpptMode:
        put_label(Labels::kMpptMode, r[0], out, n);
        break;
    case Show::kLedMode:
        put_label(Labels::kLedMode, r[0], out, n);
        break;
    case Show::kRestingReason:
        put_label(Labels::kRestingReason, r[0], out, n);
        break;
    case Show::kNumber:
    case Show::kTemperature:
    case Show::kVolts:
    case Show::kAmps:
    case Show::kWatts:
    case Show::kTenthsKwh:
    case Show::kAh:
    case Show::kSeconds:
    case Show::kSecondsAsMinutes:
    case Show::kMilliseconds:
    case Show::kMinutes:
    case Show::kTotalKwh:
    case Show::kTotalAh:
    case Show::kSignedAh:
    case Show::kAccessoryTemperature:
    case Show::kNothing:
    case Show::kBlank:
        break;
    }
}

}  // namespace qd
