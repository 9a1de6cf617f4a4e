// InfluxDB's line protocol, as the tool's --influx output and the service's
// [influx] writer write it: one point per line,
//   measurement[,tag=value...] field=value[,field=value...] timestamp
// with names and tag values escaped, strings quoted, integers ending in i
// and the time in nanoseconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qcommon {

class InfluxLine {
  public:
    explicit InfluxLine(std::string_view measurement);

    // Tags come before the first field; an empty value is left out (the
    // protocol has none).
    void tag(std::string_view key, std::string_view value);
    // A float field; a number that is not finite is left out.
    void field(std::string_view key, double value);
    void field_integer(std::string_view key, long long value);
    void field_text(std::string_view key, std::string_view value);
    bool has_fields() const { return fields_ > 0; }

    // The point, ended by its time and a line feed; "" when it holds no
    // field (such a line would be refused).
    std::string finish(std::chrono::system_clock::time_point when) const;

  private:
    void key(std::string_view key);
    std::string text_;
    int fields_ = 0;
};

}  // namespace qcommon
