// Lookups, reading the library's texts and the conversion for writes.
#include "field_model.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qmodel {
namespace {

// Turns library texts into typed values and user input into 16-bit register values, using the
// rules held in the entry table. On the read side, interpret picks a path by quantity: text is
// trimmed, a state goes through match_state, and a number is parsed, scaled and checked against
// its plausible bounds. On the write side, the text form of to_raw resolves a state or number and
// passes it to the numeric form, which alone checks the range and encodes; from_raw reverses that
// encoding. Failures come back as values with a reason, built by failed and refused. The one piece
// of shared state is the block index, built on first use and constant afterwards.
constexpr std::string_view kBlanks = " \t\r\n";

std::string_view trimmed(std::string_view s)
{
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

// A whole text as a number ("27.2", "-1", "4294967295"), C locale.
std::optional<double> parse_number(std::string_view s)
{
    s = trimmed(s);
    // from_chars accepts a minus sign but no leading plus, so the plus is dropped here.
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    double value = 0;
    const char *end = s.data() + s.size();
    const auto [ptr, ec] = std::from_chars(s.data(), end, value);
    // Requiring ptr to reach the end rejects trailing text such as "27.2 V"; isfinite rejects
    // "inf" and "nan", which from_chars would accept.
    if (s.empty() || ec != std::errc() || ptr != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::string number_text(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// A reading in a reason: every digit it has (4294967295, not 4.29497e+09).
std::string reading_text(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.12g", v);
    return buf;
}

// The product of a rendered number and a factor without the last bits of
// binary noise (1500 * 0.001 is 1.5, not 1.5000000000000002).
double clean(double v)
{
    // Twelve significant digits drop the noise and still hold a ten-digit reading. snprintf and
    // strtod follow the same locale, so the decimal point survives the round trip.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.12g", v);
    return std::strtod(buf, nullptr);
}

Value failed(std::string why)
{
    Value v;
    v.type = Value::Type::failed;
    v.text = std::move(why);
    return v;
}

// Exact label first (labels carry meaningful blanks), then without blanks;
// where two labels read alike, the raw value picks the one.
const State *match_state(const Entry &entry, std::string_view text, std::optional<std::int32_t> raw)
{
    const State *found = nullptr;
    // The second, trimmed pass runs only if no label matched exactly.
    for (int pass = 0; pass < 2 && found == nullptr; ++pass) {
        for (const State &s : entry.states) {
            const bool same = pass == 0 ? s.text == text : trimmed(s.text) == trimmed(text);
            if (!same)
                continue;
            // The first match stands unless a later one has the raw code. If codes 3 and 7 share a
            // label, raw 7 selects the second; without a raw value the first is kept.
            if (found == nullptr || (raw && s.code == *raw))
                found = &s;
        }
    }
    return found;
}

// Index from block and item to entry, with slot 0 of the array left empty. It stores pointers into
// the entry table, and the cast of item relies on block items not being negative, as
// blocks_complete demands.
struct Sweeps {
    std::array<std::vector<const Entry *>, 4> blocks;
    Sweeps()
    {
        for (const Entry &e : entries()) {
            if (e.block < 1 || e.block > 3)
                continue;
            auto &list = blocks.at(static_cast<std::size_t>(e.block));
            // Grows the list to the highest item met, so entries may arrive in any item order;
            // slots not yet filled hold null.
            if (list.size() <= static_cast<std::size_t>(e.item))
                list.resize(static_cast<std::size_t>(e.item) + 1, nullptr);
            list[static_cast<std::size_t>(e.item)] = &e;
        }
    }
};

const Sweeps &sweeps()
{
    // A function-local static is built once, on the first call, even when several threads arrive
    // together. The spans that sweep returns point into it.
    static const Sweeps s;
    return s;
}

RawValue refused(std::string why)
{
    RawValue r;
    r.reason = std::move(why);
    return r;
}

}  // namespace

const Entry *by_key(std::string_view key)
{
    for (const Entry &e : entries())
        if (e.key == key)
            return &e;
    return nullptr;
}

// Several entries can share a field index, so derived ones are passed over to reach the field's
// own.
const Entry *by_field(int field)
{
    for (const Entry &e : entries())
        if (e.field == field && !e.derived)
            return &e;
    return nullptr;
}

const Entry *by_block(int block, int item)
{
    // An unknown block yields an empty span, so the size test below also covers a bad block
    // number.
    const auto list = sweep(block);
    if (item < 0 || static_cast<std::size_t>(item) >= list.size())
        return nullptr;
    return list[static_cast<std::size_t>(item)];
}

std::span<const Entry *const> sweep(int block)
{
    if (block < 1 || block > 3)
        return {};
    return sweeps().blocks.at(static_cast<std::size_t>(block));
}

Value interpret(const Entry &entry, std::string_view library_text, std::optional<std::int32_t> raw)
{
    Value v;
    interpret(entry, library_text, raw, v);
    return v;
}

void interpret(const Entry &entry, std::string_view library_text, std::optional<std::int32_t> raw,
               Value &v)
{
    // The caller may reuse v, so leftovers of an earlier reading are cleared first; type and text
    // are set on each path below.
    v.number = 0;
    v.state = nullptr;
    v.implausible = false;
    if (library_text == "ProgramError") {
        v = failed("no value read");
        return;
    }
    switch (entry.quantity) {
    case Quantity::text:
        v.type = Value::Type::text;
        v.text.assign(trimmed(library_text));
        return;
    case Quantity::state:
        v.state = match_state(entry, library_text, raw);
        if (v.state == nullptr) {
            v = failed("not one of the labels of " + std::string(entry.key));
            return;
        }
        v.type = Value::Type::state;
        v.text.assign(v.state->text);
        return;
    case Quantity::voltage:
    case Quantity::current:
    case Quantity::power:
    case Quantity::energy:
    case Quantity::charge:
    case Quantity::temperature:
    case Quantity::duration:
    case Quantity::number:
        break;
    }
    // Only numeric quantities get here, since text and state have returned.
    const auto number = parse_number(library_text);
    if (!number) {
        v = failed("not a number");
        return;
    }
    v.type = Value::Type::number;
    v.text.clear();
    // A number read with a factor of one is already what its text says: the
    // library's texts have at most ten digits, which "%.12g" gives back
    // unchanged.
    v.number = entry.factor == 1 ? *number : clean(*number * entry.factor);
    if (!entry.plausible.holds(v.number)) {
        const std::string unit = entry.unit.empty() ? "" : " " + std::string(entry.unit);
        // Assigning failed(...) replaces the whole value, number included, so the reading is saved
        // here and put back afterwards for callers that want to see it.
        const double number_read = v.number;
        v = failed("implausible: " + reading_text(number_read) + unit + " is outside " +
                   reading_text(entry.plausible.min) + " to " + reading_text(entry.plausible.max) +
                   unit);
        v.number = number_read;
        v.implausible = true;
    }
}

RawValue to_raw(const Entry &entry, double value)
{
    if (!entry.writable)
        return refused(std::string(entry.key) + " is not writable");
    const Range &r = entry.range;
    // NaN compares false with both limits and would slip through the range test below.
    if (!std::isfinite(value))
        return refused("not a number");
    const std::string unit = entry.unit.empty() ? "" : " " + std::string(entry.unit);
    if (value < r.min || value > r.max)
        return refused(number_text(value) + unit + " is outside " + number_text(r.min) + " to " +
                       number_text(r.max) + unit + " for " + std::string(entry.key));
    const double scaled = value * r.raw_per_unit;
    const double rounded = std::round(scaled);
    // Rejects values between two register steps while allowing binary rounding noise. With
    // raw_per_unit 10, 27.2 scales to 272 and passes; 27.25 scales to 272.5, is 0.5 away from 273
    // and is refused.
    if (std::fabs(scaled - rounded) > 1e-6 * std::max(1.0, std::fabs(scaled)))
        return refused(number_text(value) + unit + " is not a multiple of " + number_text(r.step) +
                       unit);
    const auto whole = static_cast<long>(rounded);
    RawValue out;
    out.ok = true;
    // Negative numbers become 16-bit two's complement: -5 is stored as 65531. The limits tested by
    // ranges_valid keep the result inside the register.
    out.raw = static_cast<std::uint16_t>(whole < 0 ? whole + 65536 : whole);
    return out;
}

RawValue to_raw(const Entry &entry, std::string_view text)
{
    if (entry.kind == Kind::state_set && entry.writable) {
        // The first state whose key, name or trimmed label matches wins. Blank names and labels
        // are skipped so that empty input can't select one. The code still goes through the
        // numeric form and its range check.
        for (const State &s : entry.states)
            if (s.key == text || (!s.name.empty() && s.name == text) ||
                (!trimmed(s.text).empty() && trimmed(s.text) == trimmed(text)))
                return to_raw(entry, static_cast<double>(s.code));
    }
    const auto number = parse_number(text);
    if (!number)
        return refused(entry.kind == Kind::state_set ? "not a state of " + std::string(entry.key)
                                                     : "not a number");
    return to_raw(entry, *number);
}

std::optional<double> from_raw(const Entry &entry, std::uint16_t raw)
{
    if (!entry.writable)
        return std::nullopt;
    // The same bits are signed only if the entry's range goes below zero: 65531 is then -5,
    // otherwise it stays 65531. This mirrors the encoding in to_raw.
    const int value = entry.range.min < 0 ? static_cast<std::int16_t>(raw) : raw;
    return value / entry.range.raw_per_unit;
}

}  // namespace qmodel
