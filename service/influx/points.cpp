#include "influx/points.h"

#include "common/line_protocol.h"

namespace qd::influx {

std::string sweep_point(const Sweep &sweep, std::string_view instance)
{
    if (sweep.counters.sweeps == 0 || sweep.started == WallClock::time_point{})
        return {};
    qcommon::InfluxLine line("quentar");
    line.tag("instance", instance);
    line.field_integer("up", sweep.up ? 1 : 0);
    line.field_integer("sweeps", static_cast<long long>(sweep.counters.sweeps));
    line.field("sweep_duration_seconds", sweep.duration_s);
    for (const Reading &r : sweep.readings) {
        // Only what this sweep read: a value from an earlier sweep (the
        // settings between their turns) is no new sample.
        if (!r.ok || r.entry == nullptr || r.read_at < sweep.started)
            continue;
        if (r.numeric)
            line.field(r.key, r.value);
        else if (!r.state.empty())
            line.field_text(r.key, r.state);
        else if (r.entry->kind == qmodel::Kind::info)
            line.field_text(r.key, r.text);
        // A text that did not fit its entry is left out: the key's type in
        // the database stays the same.
    }
    return line.finish(sweep.started);
}

}  // namespace qd::influx
