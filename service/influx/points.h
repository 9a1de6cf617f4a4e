// A sweep as one InfluxDB point: measurement "quentar", tag instance, the
// values this sweep read under their field-model keys (numbers in the
// model's SI units, states by their key, identity texts as strings), up,
// sweeps (the service's sweep count: a gap shows a sweep lost) and
// sweep_duration_seconds; the time is the sweep's start, when its reads began.
#pragma once

#include <string>
#include <string_view>

#include "store/store.h"

namespace qd::influx {

// The point of a sweep, or "" for a snapshot that ended no sweep (the
// service starting, a connection attempt that failed).
std::string sweep_point(const Sweep &sweep, std::string_view instance);

}  // namespace qd::influx
