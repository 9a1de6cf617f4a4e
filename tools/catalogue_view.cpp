/*
 * Answers what can be known about a field from the library's compiled-in catalogue, without a
 * controller. parse_field turns the user's text into a field index or throws UsageError, and the
 * other lookups take such an index and judge the field by the kind and format of its catalogue
 * row. Nothing is kept between calls, so they can run in any order.
 */
#include "catalogue_view.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "catalogue/catalogue.h"
#include "output.h"

namespace qtool {

namespace {

// The unit a read shows for a field, as the library sets it after a read;
// known here without asking the controller.
std::string unit_of(int index, const qd::FieldRow &row)
{
    // Relies on the order of the kinds: special, one and two come first and can be read, while
    // none and cont lie above kTwo and show no unit.
    if (row.kind > qd::kTwo)
        return {};
    switch (row.format) {
    case qd::kByIndex:
        // Format kByIndex says nothing about the unit, so the few fields of this format that have
        // one are picked out by index.
        if (index == 264 || index == 266 || index == 268)
            return "Ah";
        return index == 271 ? "deg C" : "";
    case qd::kTemperature:
        return "deg C";
    case qd::kVolts:
        return "Volts";
    case qd::kAmps:
        return "Amps";
    case qd::kWatts:
        return "Watts";
    case qd::kKwh:
        return "kWh";
    case qd::kAh:
        return "Ah";
    case qd::kSeconds:
        return index == 37 ? "Minutes" : "Seconds";
    case qd::kMillis:
        return "Millisecond";
    case qd::kMinutes:
        return "Minutes";
    default:
        return {};
    }
}

}  // namespace

FieldInfo field_info(int index)
{
    const qd::FieldRow &row = qd::field_row(index);
    FieldInfo info;
    info.index = index;
    info.reg = static_cast<int>(row.reg);
    info.name = trim(from_device(qd::field_name(index)));
    info.kind = row.kind;
    info.format = row.format;
    info.writable = row.writable != 0;
    info.unit = unit_of(index, row);
    return info;
}

bool readable(int index) { return qd::field_row(index).kind <= qd::kTwo; }

bool has_raw(int index)
{
    // A special field can be read but yields only text, so it counts as readable and still has no
    // raw value.
    const int kind = qd::field_row(index).kind;
    return kind == qd::kOne || kind == qd::kTwo;
}

bool is_label(int index)
{
    const qd::FieldRow &row = qd::field_row(index);
    // Field 271 shares the format of the labels, but its value is a temperature, as unit_of shows.
    return row.format == qd::kByIndex && row.kind == qd::kOne && index != 271;
}

const char *kind_text(int kind)
{
    switch (kind) {
    case qd::kSpecial:
        return "special";
    case qd::kOne:
        return "one";
    case qd::kTwo:
        return "two";
    case qd::kNone:
        return "none";
    case qd::kCont:
        return "cont";
    default:
        return "?";
    }
}

std::string unreadable_reason(int index)
{
    if (qd::field_row(index).kind == qd::kCont) {
        // Walks back to the row that holds the value: if field n is followed by two cont rows,
        // both n+1 and n+2 lead to n. The test for 0 keeps the walk inside the table.
        int first = index;
        while (first > 0 && qd::field_row(first).kind == qd::kCont)
            --first;
        return "no value of its own: a later register of field " + std::to_string(first);
    }
    return "no value: the field is not implemented";
}

int parse_field(const std::string &text)
{
    // Nine digits are at most 999999999, which fits int32_t, so neither strtol nor the cast below
    // can overflow.
    bool digits = !text.empty() && text.size() <= 9;
    for (const char c : text)
        digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (!digits)
        throw UsageError("bad field number '" + printable(text) +
                         "': expected a field index 0-317 or a register number");
    const long number = std::strtol(text.c_str(), nullptr, 10);
    const qd::Classified c = qd::classify(static_cast<int32_t>(number));
    // Digits alone are not enough: 500 gets this far but is neither an index nor a register number
    // of the catalogue. The text is known to be digits here and needs no printable().
    if (c.outcome != 0)
        throw UsageError("no field " + text +
                         ": a field is an index 0-317 or a register number 4101-4399, "
                         "16385-16390 or 20481-20493");
    return c.index;
}

}  // namespace qtool
