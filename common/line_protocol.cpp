/*
 * Builds one InfluxDB point as text, in the order the calls are made. The constructor writes the
 * measurement, tag() adds to it, and the first field closes the tag part. The field methods go
 * through key(), whose counter picks the separator, shuts out later tags and tells finish()
 * whether there is a point at all.
 */
#include "common/line_protocol.h"

#include <cmath>
#include <cstdio>

namespace qcommon {

namespace {

// Measurements, tag keys and values and field keys: commas, equals signs,
// blanks and backslashes take a backslash; line feeds are dropped.
void append_name(std::string &out, std::string_view text)
{
    for (const char c : text) {
        if (c == '\n' || c == '\r')
            continue;
        if (c == ',' || c == '=' || c == ' ' || c == '\\')
            out += '\\';
        out += c;
    }
}

}  // namespace

InfluxLine::InfluxLine(std::string_view measurement) { append_name(text_, measurement); }

void InfluxLine::tag(std::string_view key, std::string_view value)
{
    if (value.empty() || fields_ > 0)
        return;
    text_ += ',';
    append_name(text_, key);
    text_ += '=';
    append_name(text_, value);
}

void InfluxLine::key(std::string_view key)
{
    // A blank parts the first field from the tags, a comma the later ones: "m,t=x a=1,b=2i".
    text_ += fields_++ == 0 ? ' ' : ',';
    append_name(text_, key);
    text_ += '=';
}

void InfluxLine::field(std::string_view name, double value)
{
    // Tested before key(), which would otherwise leave a name without a value and a raised
    // counter.
    if (!std::isfinite(value))
        return;
    char number[32];
    std::snprintf(number, sizeof number, "%.15g", value);
    key(name);
    text_ += number;
}

void InfluxLine::field_integer(std::string_view name, long long value)
{
    key(name);
    text_ += std::to_string(value);
    text_ += 'i';
}

void InfluxLine::field_text(std::string_view name, std::string_view value)
{
    key(name);
    text_ += '"';
    for (const char c : value) {
        if (c == '\n' || c == '\r')
            continue;
        if (c == '"' || c == '\\')
            text_ += '\\';
        text_ += c;
    }
    text_ += '"';
}

std::string InfluxLine::finish(std::chrono::system_clock::time_point when) const
{
    if (fields_ == 0)
        return {};
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    return text_ + ' ' + std::to_string(ns) + '\n';
}

}  // namespace qcommon
