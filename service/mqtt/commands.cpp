/*
 * Turns an MQTT topic and payload into either a command with its register value or a refusal with
 * a reason; nothing here talks to the controller or keeps state between calls. check_command
 * narrows the input step by step (topic prefix, key, size, text, field, permission) and hands a
 * field write to check_write, which leaves range and step to qmodel::to_raw. Each stage reports
 * through Checked, whose ok stays false until the last test has passed. value_text goes the other
 * way, from a value back to readable text.
 */
#include "mqtt/commands.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace qd {

namespace {

constexpr std::size_t kMaxKey = 64;

// The key may become part of an answer topic, so the narrow alphabet keeps out '/', '+' and '#',
// which mean levels and wildcards in MQTT.
bool answerable(std::string_view key)
{
    if (key.empty() || key.size() > kMaxKey)
        return false;
    for (const char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

std::string_view trimmed(std::string_view t)
{
    const std::size_t a = t.find_first_not_of(" \t\r\n");
    if (a == std::string_view::npos)
        return {};
    return t.substr(a, t.find_last_not_of(" \t\r\n") - a + 1);
}

// Digits with an optional sign and an optional decimal part ("27", "-0.5",
// "+27.25"): no exponent, no hex, no "inf" or "nan", no bare "27." or ".5",
// nothing after the number.
bool plain_decimal(std::string_view t, double &out)
{
    // Once the plus is gone, "+-5" would read as a plain "-5", so a minus right behind it is
    // refused here.
    if (!t.empty() && t[0] == '+') {
        t.remove_prefix(1);  // from_chars takes no plus sign
        if (!t.empty() && t[0] == '-')
            return false;
    }
    // For "-0.5", start is 1 and int_end is 2: digits(1, 2) checks the "0" and digits(3, 4) the
    // "5".
    const std::size_t start = (!t.empty() && t[0] == '-') ? 1 : 0;
    const std::size_t point = t.find('.');
    const std::size_t int_end = point == std::string_view::npos ? t.size() : point;
    const auto digits = [&](std::size_t a, std::size_t b) {
        // An empty range fails, which is what refuses "", "-", ".5" and "27.".
        if (b <= a)
            return false;
        for (std::size_t i = a; i < b; ++i)
            if (t[i] < '0' || t[i] > '9')
                return false;
        return true;
    };
    if (!digits(start, int_end))
        return false;
    if (point != std::string_view::npos && !digits(point + 1, t.size()))
        return false;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    return r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(out);
}

// The topic's key as an answer may show it: printable ASCII as it is, any
// other byte as \xNN, at most 64 characters shown.
std::string shown_key(std::string_view key)
{
    std::string out;
    // The cut counts bytes of the key, not output: an escaped byte takes four characters.
    for (const char c : key.substr(0, kMaxKey)) {
        const auto u = static_cast<unsigned char>(c);
        // A backslash is escaped as well, so a topic that literally contains "\x41" cannot be
        // mistaken for an escaped byte.
        if (u >= 0x20 && u < 0x7F && c != '\\') {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(u));
            out += hex;
        }
    }
    if (key.size() > kMaxKey)
        out += "... (" + std::to_string(key.size()) + " bytes)";
    return out;
}

Checked refuse(std::string key, std::string reason)
{
    Checked c;
    c.key = std::move(key);
    c.reason = std::move(reason);
    return c;
}

// Expects an entry the caller has already found writable. The command keeps a pointer to it, so
// the entry must outlive the result.
Checked check_write(const qmodel::Entry &entry, std::string key, std::string_view text)
{
    Checked c;
    c.key = std::move(key);
    c.command.entry = &entry;
    if (entry.kind == qmodel::Kind::state_set) {
        // A state matches by key or by display name, since the select entity offers names. The
        // test for an empty name keeps an empty payload from matching a state that has none.
        for (const qmodel::State &s : entry.states)
            if (s.key == text || (!s.name.empty() && s.name == text)) {
                const qmodel::RawValue r = qmodel::to_raw(entry, static_cast<double>(s.code));
                if (!r.ok)
                    return refuse(c.key, r.reason);
                c.ok = true;
                c.command.raw = r.raw;
                c.command.value = s.code;
                return c;
            }
        return refuse(c.key, "not one of the states of " + std::string(entry.key));
    }
    double value = 0;
    if (!plain_decimal(text, value))
        return refuse(c.key, "not a decimal number");
    const qmodel::RawValue r = qmodel::to_raw(entry, value);
    if (!r.ok)
        return refuse(c.key, r.reason);
    // Set only after to_raw has accepted the value, so ok always comes with a valid raw.
    c.ok = true;
    c.command.raw = r.raw;
    c.command.value = value;
    return c;
}

}  // namespace

Checked check_command(const MqttLayout &layout, const std::set<std::string, std::less<>> &writable,
                      std::string_view topic, std::string_view payload)
{
    // An empty key yields the common prefix with its final slash, so what follows it in the topic
    // is exactly the key. A topic shorter than the prefix just compares unequal.
    const std::string prefix = layout.command("");
    if (topic.substr(0, prefix.size()) != prefix)
        return refuse({}, "not a command topic");
    const std::string_view key = topic.substr(prefix.size());
    if (!answerable(key))
        return refuse({}, "'" + shown_key(key) +
                              "' is not a field key (1-64 of a-z, 0-9 and _, e.g. "
                              "battery_float_voltage)");
    const std::string k(key);
    // Measured before trimming, so surrounding blanks count towards the limit.
    if (payload.size() > kMaxCommandPayload)
        return refuse(k, "value too long");
    const std::string_view text = trimmed(payload);
    if (text.find('\0') != std::string_view::npos)
        return refuse(k, "value holds a NUL byte");
    // The save key is no field of the model, so it must be handled before the lookup below.
    if (key == kSaveKey) {
        if (text != "PRESS")
            return refuse(k, "the save button takes PRESS");
        Checked c;
        c.ok = true;
        c.key = k;
        c.command.kind = Command::Kind::save;
        return c;
    }
    const qmodel::Entry *entry = qmodel::by_key(key);
    if (entry == nullptr)
        return refuse(k, "unknown field " + k);
    // Both must agree: the model allows the write, and the entity is offered here.
    if (!entry->writable || writable.find(key) == writable.end())
        return refuse(k, k + " is not writable here");
    return check_write(*entry, k, text);
}

std::string value_text(const qmodel::Entry &entry, double value)
{
    if (entry.kind == qmodel::Kind::state_set) {
        for (const qmodel::State &s : entry.states)
            if (s.code == static_cast<int>(std::lround(value)))
                return std::string(s.key);
        // A code without a state in the model is still shown, as its number.
        return std::to_string(std::lround(value));
    }
    // As many decimals as the step has, at most three.
    int decimals = 0;
    // A step of 0.05 becomes 0.5, then 5: two decimals. The bound is 0.999 rather than 1 so that a
    // product a hair below one does not add another digit. A step of 0 gives none.
    for (double step = entry.range.step; decimals < 3 && step > 0 && step < 0.999; step *= 10)
        ++decimals;
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string out = text;
    if (!entry.unit.empty())
        out.append(" ").append(entry.unit);
    return out;
}

}  // namespace qd
