// Pieces of the Prometheus text exposition format that the tool's exporter
// and the service's /metrics write alike.
#pragma once

#include <string>
#include <string_view>

namespace qcommon {

// A label value with its backslashes, double quotes and line feeds escaped.
std::string escape_label(std::string_view value);

// Appends the "# HELP" and "# TYPE" lines of a metric family.
void prometheus_family(std::string &out, std::string_view name, std::string_view type,
                       std::string_view help);

}  // namespace qcommon
