/*
 * Writes pieces of the Prometheus text format: escape_label() returns what goes between a label's
 * quotes without adding the quotes, and prometheus_family() appends a family's two header lines to
 * the caller's string.
 */
#include "common/prometheus.h"

namespace qcommon {

std::string escape_label(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

void prometheus_family(std::string &out, std::string_view name, std::string_view type,
                       std::string_view help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

}  // namespace qcommon
