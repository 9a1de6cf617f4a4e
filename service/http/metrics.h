// /metrics: the Prometheus text format (version 0.0.4) of one snapshot.
#pragma once

#include <string>

#include "store/history.h"
#include "store/outlet.h"
#include "store/store.h"

namespace qd {

struct MetricsContext {
    std::string instance;  // the controller's name, the `instance` label of every sample
    std::string version;   // the service's version, for quentar_build_info
    const HistorySource *history = nullptr;  // set while history.enabled: quentar_history_ok
    const OutletStatus *influx = nullptr;    // set with influx.url: quentar_influx_*
};

std::string render_metrics(const Sweep &sweep, const MetricsContext &context,
                           WallClock::time_point now);

}  // namespace qd
