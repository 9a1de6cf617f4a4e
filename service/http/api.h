// The JSON views of a snapshot: /api/v1/status and /api/v1/fields. Numbers
// are in SI units (the field model's), each value carries its age.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "store/history.h"
#include "store/store.h"

namespace qd {

struct ApiContext {
    std::string name;  // the controller's name
    std::string host;  // as configured
    int port = 0;
    const HistorySource *history = nullptr;  // set while history.enabled
};

// One value: key, value (number, or null), unit, state, text, raw, age.
nlohmann::json reading_json(const Reading &reading, const Sweep &sweep, WallClock::time_point now);
// Up/down, identity, times and counters: what every view starts with.
nlohmann::json summary_json(const Sweep &sweep, const ApiContext &context,
                            WallClock::time_point now);

std::string status_json(const Sweep &sweep, const ApiContext &context, WallClock::time_point now);
std::string fields_json(const Sweep &sweep, const ApiContext &context, WallClock::time_point now);

}  // namespace qd
