/*
 * Turns numeric device codes into short texts through tables built entirely at compile time. Each
 * label list is checked against its row width, then copied into a zero-filled character grid, and
 * a lookup is a bounds check followed by a scan for the label's end. The views handed out point
 * into these constant tables, so they stay valid for the life of the library, but a label that
 * fills its row has no terminator: callers must go by the view's length.
 */
#include "reader/labels.h"

#include <array>
#include <cstddef>

namespace qd {
namespace {

// A label table: fixed-width rows indexed by a device value. A label ends at
// its row's first zero byte, or at the row's end when it fills the row.
template <std::size_t Width, std::size_t Rows> struct LabelTable {
    char row[Rows][Width];

    // The label of `value`; false when the table has no row for it.
    constexpr bool find(unsigned value, std::string_view &label) const
    {
        // With no row, `label` stays as the caller left it; aux_mode_label relies on this.
        if (value >= Rows)
            return false;
        std::size_t n = 0;
        // The width test comes first, so a full row is never read past its end.
        while (n < Width && row[value][n] != '\0')
            ++n;
        label = std::string_view(row[value], n);
        return true;
    }
};

template <std::size_t Width, std::size_t Rows>
constexpr bool labels_fit(const std::array<std::string_view, Rows> &labels)
{
    // A label exactly as wide as its row passes, since no terminator is needed.
    for (std::string_view label : labels)
        if (label.size() > Width)
            return false;
    return true;
}

template <std::size_t Width, std::size_t Rows>
constexpr LabelTable<Width, Rows> make_table(const std::array<std::string_view, Rows> &labels)
{
    // The zero fill supplies the end mark of each label shorter than its row.
    LabelTable<Width, Rows> table{};
    for (std::size_t r = 0; r < Rows; ++r)
        for (std::size_t i = 0; i < labels[r].size() && i < Width; ++i)
            table.row[r][i] = labels[r][i];
    return table;
}

// The array's length is deduced from the list, so the row count follows the labels. The width
// check turns a label that is too long into a build error instead of a cut text.
#define QD_LABEL_TABLE(name, width, ...)                                                           \
    constexpr std::array name##_labels = {__VA_ARGS__};                                            \
    static_assert(labels_fit<width>(name##_labels), #name " labels fit their rows");               \
    constexpr auto name = make_table<width>(name##_labels)

using namespace std::string_view_literals;

// render_value sends stage codes 10-17 to row 8 and those from 18 on to row 9, so each stage finds
// a row.
QD_LABEL_TABLE(kChargeStage, 10, "Resting"sv, "1?"sv, "2?"sv, "Absorb"sv, "BulkMppt"sv, "Float"sv,
               "FloatMppt"sv, "Equalize"sv, "Ravonel"sv, "EqMppt"sv);

QD_LABEL_TABLE(kLedMode, 10, "All Off"sv, "Vorn Mode"sv, "Blinky"sv, "LED 1"sv, "LED 2"sv);

QD_LABEL_TABLE(kMpptMode, 16,
               "OFF - U-SET Voc%"sv,  // 0: fills its row
               "ON - U-SET Voc%"sv, "OFF - Dynamic"sv, "ON - Dynamic"sv,
               "OFF - Wind Track"sv,  // 4: fills its row
               "ON - Wind Track"sv, " 6?"sv, "7? "sv,
               "OFF - Legacy P&O"sv,  // 8: fills its row
               "ON - Legacy P&O"sv, "OFF - SOLAR"sv, "ON - SOLAR"sv, "OFF -MicroHydro"sv,
               "ON -MicroHydro"sv);

// "Auto" fills its row, so it is stored without a terminator.
QD_LABEL_TABLE(kAuxMode, 4, "Off"sv, "Auto"sv, "On"sv, "?"sv);

// Position is the reason code, so an insertion shifts every later label. Codes 23 and 24 have
// empty rows: they are found and show as empty text, whereas 35 has no row and shows as "35".
QD_LABEL_TABLE(kRestingReason, 32, "0"sv, "1 Not enough power available"sv,
               " 2 Insane Ibatt Measurement"sv, "3 Negative Current PV input ?)"sv,
               "4 Input Volt lower Battery V"sv, "5 Low Light"sv, "6 FET temperature too high"sv,
               "7 Ground Fault Detected"sv, "8 Arc Fault Detected"sv, "9 Too much neg current"sv,
               // 10
               "10 BatteryLessThan 8.0 V"sv, "11 Low Light"sv, "12 Voc has gone down"sv,
               "13 Voc has gone up from last"sv, "14 Low Light"sv, "15 VocHasGoneDown FromLast"sv,
               "16 Mppt MODE is OFF"sv, "17 PV input too high )"sv, "18 PV input too high"sv,
               "19 PV input too high"sv,
               // 20
               "20"sv, "21"sv, "22 BatteryVoltAboveSetpoint"sv, ""sv, ""sv,
               "25 Battery Volt high, Overshoot"sv, "26 Mode changed while running ?"sv,
               "27 bridge center =1023"sv, "28 NOT Resting&RELAY not engag"sv,
               "29 WIND GRAPH is illegal"sv,
               // 30
               "30 PkAmpsOverLimit\x85"sv, "31 Peak neg bat> 90.0 amps"sv,
               "32 Aux2 InputCommanded off."sv, "33 OCP ModeNotSolarOrPV-Uset"sv,
               "34 Peak neg bat> 90.0 amps"sv);

// Indexed from zero: 0 is "Jan" and 11 is "Dec". For 12 and above render_build_date prints the
// number.
QD_LABEL_TABLE(kMonth, 4, "Jan"sv, "Feb"sv, "Mar"sv, "Apr"sv, "May"sv, "Jun"sv, "Jul"sv, "Aug"sv,
               "Sep"sv, "Oct"sv, "Nov"sv, "Dec"sv);

#undef QD_LABEL_TABLE

// Pins rows times width, 14 * 16 = 224 bytes for kMpptMode, so a label added or dropped by
// accident stops the build.
static_assert(sizeof kChargeStage.row == std::size_t{10} * 10 &&
              sizeof kLedMode.row == std::size_t{5} * 10 &&
              sizeof kMpptMode.row == std::size_t{14} * 16 &&
              sizeof kAuxMode.row == std::size_t{4} * 4 &&
              sizeof kRestingReason.row == std::size_t{35} * 32 &&
              sizeof kMonth.row == std::size_t{12} * 4);

}  // namespace

bool find_label(Labels table, unsigned value, std::string_view &label)
{
    switch (table) {
    case Labels::kChargeStage:
        return kChargeStage.find(value, label);
    case Labels::kLedMode:
        return kLedMode.find(value, label);
    case Labels::kMpptMode:
        return kMpptMode.find(value, label);
    case Labels::kAuxMode:
        return kAuxMode.find(value, label);
    case Labels::kRestingReason:
        return kRestingReason.find(value, label);
    case Labels::kMonth:
        return kMonth.find(value, label);
    }
    // Reached only when `table` holds none of the enumerators.
    return false;
}

std::string_view aux_mode_label(unsigned value)
{
    std::string_view label;
    // The result can be ignored: without a row the view keeps its initial empty state.
    kAuxMode.find(value, label);
    return label;
}

}  // namespace qd
