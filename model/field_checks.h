// Compile-time checks over the model's table (used by static_asserts).
#pragma once

#include <span>
#include <string_view>

#include "field_model.h"

namespace qmodel::checks {

// Pure constexpr predicates that walk the entry table and return false at the first entry breaking
// a rule; they share no state and can run in any order. The string helpers feed the table checks:
// snake_case judges entry and state keys, while metrics_valid hands entries to metric_valid, which
// uses metric_name, ends_with and base_unit. Two functions give something other than a verdict:
// unit_of maps a quantity to its symbol for units_valid, and own_entries returns a count. The
// conversions in qmodel lean on several of these rules, such as register ranges that fit 16 bits
// and block items without gaps.
constexpr bool snake_case(std::string_view s)
{
    if (s.empty() || s.front() < 'a' || s.front() > 'z' || s.back() == '_')
        return false;
    char prev = 0;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok || (c == '_' && prev == '_'))
            return false;
        prev = c;
    }
    return true;
}

constexpr bool ends_with(std::string_view s, std::string_view tail)
{
    // The size test comes first because the subtraction is unsigned and would wrap for a tail
    // longer than s.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

constexpr bool keys_valid(std::span<const Entry> all)
{
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!snake_case(all[i].key))
            return false;
        // Compares each key with the later ones only, so every pair is seen once.
        for (std::size_t j = i + 1; j < all.size(); ++j)
            if (all[i].key == all[j].key)
                return false;
    }
    return true;
}

constexpr bool fields_ordered(std::span<const Entry> all)
{
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].field < 0 || all[i].field > 317)
            return false;
        // Equal neighbours pass, because a derived block item carries the same field index as the
        // field it is taken from.
        if (i > 0 && all[i].field < all[i - 1].field)
            return false;
    }
    return true;
}

constexpr bool factors_valid(std::span<const Entry> all)
{
    // A zero factor would turn every reading, or every exported metric, into 0 without any error.
    for (const Entry &e : all)
        if (e.factor == 0 || e.metric_factor == 0)
            return false;
    return true;
}

constexpr std::string_view unit_of(Quantity q)
{
    switch (q) {
    case Quantity::voltage:
        return "V";
    case Quantity::current:
        return "A";
    case Quantity::power:
        return "W";
    case Quantity::energy:
        return "kWh";
    case Quantity::charge:
        return "Ah";
    case Quantity::temperature:
        return "°C";
    case Quantity::duration:
        return "s";
    case Quantity::number:
    case Quantity::state:
    case Quantity::text:
    default:
        return "";
    }
}

constexpr bool units_valid(std::span<const Entry> all)
{
    for (const Entry &e : all)
        if (e.unit != unit_of(e.quantity))
            return false;
    return true;
}

// [a-zA-Z_:][a-zA-Z0-9_:]*, and here always the quentar_ prefix.
constexpr bool metric_name(std::string_view s)
{
    // The prefix alone is refused: at least one character must follow its eight.
    if (s.substr(0, 8) != "quentar_" || s.size() == 8)
        return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

// Ties the metric's name to kind and quantity: info entries have no metric, "_total" appears
// exactly on counters, and a quantity with a base unit ends in that word.
constexpr bool metric_valid(const Entry &e)
{
    if (e.kind == Kind::info)
        return e.metric.empty() && e.quantity == Quantity::text;
    if (!metric_name(e.metric) || e.help.empty())
        return false;
    const bool total = ends_with(e.metric, "_total");
    if (total != (e.kind == Kind::counter))
        return false;
    // The unit stands before the counter suffix, so the six characters of "_total" come off first:
    // "quentar_energy_joules_total" is judged as "quentar_energy_joules".
    std::string_view stem = total ? e.metric.substr(0, e.metric.size() - 6) : e.metric;
    const std::string_view base = base_unit(e.quantity);
    if (e.kind == Kind::state_set)
        return e.quantity == Quantity::state && !e.state_label.empty() && !e.states.empty();
    if (base.empty())
        return true;
    // The unit must be a whole word: "quentar_battery_volts" passes, but "quentar_kilovolts" fails
    // because the character before "volts" is "o", not "_".
    return ends_with(stem, base) && stem.size() > base.size() &&
           stem[stem.size() - base.size() - 1] == '_';
}

constexpr bool metrics_valid(std::span<const Entry> all)
{
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!metric_valid(all[i]))
            return false;
        // Info entries all have an empty metric, so empty names are exempt from the uniqueness
        // test.
        for (std::size_t j = i + 1; j < all.size(); ++j)
            if (!all[i].metric.empty() && all[i].metric == all[j].metric)
                return false;
    }
    return true;
}

constexpr bool states_valid(std::span<const Entry> all)
{
    for (const Entry &e : all) {
        // States and the state_set kind imply each other: a state set without states fails, and so
        // does a gauge that has some.
        if ((e.kind == Kind::state_set) != !e.states.empty())
            return false;
        for (std::size_t i = 0; i < e.states.size(); ++i) {
            if (!snake_case(e.states[i].key))
                return false;
            // Keys, codes and non-empty names must be unique, but label texts may repeat;
            // match_state then needs the raw code to tell them apart.
            for (std::size_t j = i + 1; j < e.states.size(); ++j)
                if (e.states[i].key == e.states[j].key || e.states[i].code == e.states[j].code ||
                    (!e.states[i].name.empty() && e.states[i].name == e.states[j].name))
                    return false;
            // Home Assistant reads a state "None" as no state at all.
            if (e.states[i].name == "None")
                return false;
        }
    }
    return true;
}

constexpr bool ranges_valid(std::span<const Entry> all)
{
    for (const Entry &e : all) {
        if (!e.writable)
            continue;
        const Range &r = e.range;
        // Writing min < max in negated form also rejects NaN limits. A positive raw_per_unit keeps
        // lo below hi and makes the division in from_raw defined.
        if (e.derived || e.block == 1 || !(r.min < r.max) || r.step <= 0 || r.raw_per_unit <= 0)
            return false;
        // Every accepted value fits a 16-bit register.
        const double lo = r.min * r.raw_per_unit;
        const double hi = r.max * r.raw_per_unit;
        // A range that goes below zero must fit signed 16 bits: with limits of -1 and 40000,
        // from_raw would read 40000 back as -25536.
        if (lo < -32768 || hi > 65535 || (lo < 0 && hi > 32767))
            return false;
    }
    return true;
}

// Bounds belong to numbers, and the entry's number must be able to lie inside.
constexpr bool bounds_valid(std::span<const Entry> all)
{
    for (const Entry &e : all) {
        const Bounds &b = e.plausible;
        // Both limits at 0 is the default and means no bounds were given; any other pair must have
        // min below max.
        if (b.min == 0 && b.max == 0)
            continue;
        if (!b.known() || e.kind == Kind::state_set || e.kind == Kind::info)
            return false;
        if (e.kind == Kind::counter && b.min < 0)
            return false;  // a counter only grows from 0
    }
    return true;
}

// Fields with an entry of their own; none has two.
constexpr int own_entries(std::span<const Entry> all)
{
    // Derived entries are skipped on both sides. Fields 4, 4 (derived) and 5 count as 2, while two
    // underived entries for field 4 give -1.
    int n = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].derived)
            continue;
        ++n;
        for (std::size_t j = i + 1; j < all.size(); ++j)
            if (!all[j].derived && all[j].field == all[i].field)
                return -1;
    }
    return n;
}

// Items 0 to items-1 must each occur exactly once in the block, which lets Sweeps index its lists
// by item without null gaps.
constexpr bool blocks_complete(std::span<const Entry> all, int block, int items)
{
    for (int item = 0; item < items; ++item) {
        int seen = 0;
        for (const Entry &e : all)
            if (e.block == block && e.item == item)
                ++seen;
        if (seen != 1)
            return false;
    }
    // The first loop can't see items beyond the expected count, so this one rejects them. It also
    // holds entries outside any block to item -1 and not derived.
    for (const Entry &e : all)
        if (e.block == block && (e.item < 0 || e.item >= items))
            return false;
        else if (e.block == 0 && (e.item != -1 || e.derived))
            return false;
    return true;
}

}  // namespace qmodel::checks
