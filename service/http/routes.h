// The service's HTTP routes over the store. Add a route here to serve a new
// path; http.cpp does the rest.
#pragma once

#include <string>
#include <vector>

#include "base/config.h"
#include "http/server.h"
#include "store/history.h"
#include "store/outlet.h"
#include "store/store.h"

namespace qd {

struct RouteContext {
    const Settings &settings;
    const Store &store;
    std::string version;
    const HistorySource *history = nullptr;  // set while history.enabled: /api/v1/days
    const OutletStatus *influx = nullptr;    // set with influx.url: its state in /metrics
};

std::vector<Route> make_routes(const RouteContext &context);

}  // namespace qd
