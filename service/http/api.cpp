/*
 * Turns one sweep and its readings into JSON text. Both views start from summary_json() and add
 * their readings through reading_json(): the status view as an object looked up by key, the fields
 * view as an array. The caller passes one `now` down to every age and freshness test, so all the
 * values in a reply are judged at the same moment. What was never read or never happened shows as
 * null, not as zero.
 */
#include "http/api.h"

#include <cmath>

namespace qd {

namespace {

using nlohmann::json;

const char *group_name(Group g)
{
    switch (g) {
    case Group::Identity:
        return "identity";
    case Group::Status:
        return "status";
    case Group::Settings:
        return "settings";
    case Group::Field:
        return "field";
    }
    // Reached only by a value outside the enumerators; a new group needs its own case above or it
    // is reported as "field".
    return "field";
}

json timestamp(WallClock::time_point t)
{
    // A default time point stands for "never" and becomes null, or clients would see 1970.
    if (t == WallClock::time_point{})
        return nullptr;
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

json age(WallClock::time_point t, WallClock::time_point now)
{
    if (t == WallClock::time_point{})
        return nullptr;
    // A clock set back can put `t` after `now`; the age is then 0, not negative. Rounding is to
    // milliseconds: 12.34567 becomes 12.346.
    const double s = std::chrono::duration<double>(now - t).count();
    return std::round(std::max(s, 0.0) * 1000) / 1000;
}

// dump() refuses invalid UTF-8; device texts were converted, this is a guard.
std::string dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

json reading_json(const Reading &r, const Sweep &sweep, WallClock::time_point now)
{
    json j;
    j["key"] = r.key;
    j["group"] = group_name(r.group);
    // `value` is null both for a reading never taken and for one that is no number; `text` and
    // `raw` below depend on `ever` alone.
    if (r.ever && r.numeric)
        j["value"] = r.value;
    else
        j["value"] = nullptr;
    j["unit"] = r.si_unit;
    // `state` and `error` are left out when they do not apply, while the other keys are present in
    // each reading.
    if (!r.state.empty())
        j["state"] = r.state;
    j["text"] = r.ever ? json(r.text) : json(nullptr);
    j["raw"] = r.ever ? json(r.raw) : json(nullptr);
    j["ok"] = r.ok;
    if (!r.ok && !r.error.empty())
        j["error"] = r.error;
    // Passing the default time point makes both helpers return null for a reading never taken.
    j["read_at"] = timestamp(r.ever ? r.read_at : WallClock::time_point{});
    j["age_seconds"] = age(r.ever ? r.read_at : WallClock::time_point{}, now);
    j["fresh"] = sweep.fresh(r, now);
    return j;
}

json summary_json(const Sweep &s, const ApiContext &context, WallClock::time_point now)
{
    json j;
    j["name"] = context.name;
    j["up"] = s.up;
    j["down_reason"] = s.up ? json(nullptr) : json(s.down_reason);
    j["controller"] = {
        {"host", context.host},
        {"port", context.port}
    };
    const Identity &id = s.identity;
    j["identity"] = {
        {"known",            id.known           },
        {"device_type",      id.device_type     },
        {"model",            id.model           },
        {"firmware",         id.firmware        },
        {"network_firmware", id.network_firmware},
        {"device_id",        id.device_id       },
        {"mac",              id.mac             },
        {"id_name",          id.id_name         }
    };
    j["last_success"] = timestamp(s.last_success);
    j["last_success_age_seconds"] = age(s.last_success, now);
    j["sweep"] = {
        {"generation",       s.generation        },
        {"started",          timestamp(s.started)},
        {"duration_seconds", s.duration_s        },
        {"interval_seconds", s.interval_s        }
    };
    json errors = json::object();
    // kReasonNames and read_errors share one index, so their order must match. Reasons with a
    // count of 0 are listed too.
    for (std::size_t i = 0; i < kReasonNames.size(); ++i)
        errors[kReasonNames[i]] = s.counters.read_errors[i];
    j["counters"] = {
        {"sweeps",      s.counters.sweeps    },
        {"reads",       s.counters.reads     },
        {"read_errors", errors               },
        {"reconnects",  s.counters.reconnects},
        {"connects",    s.counters.connects  }
    };
    return j;
}

std::string status_json(const Sweep &s, const ApiContext &context, WallClock::time_point now)
{
    json j = summary_json(s, context, now);
    json values = json::object();
    // Identity and settings readings are left to fields_json(). Should two readings share a key,
    // the later one replaces the earlier.
    for (const Reading &r : s.readings)
        if (r.group == Group::Status || r.group == Group::Field)
            values[r.key] = reading_json(r, s, now);
    j["values"] = std::move(values);
    // Without a history source the key is missing altogether, which differs from a history that is
    // on but has `ok` false.
    if (context.history != nullptr) {
        const HistoryStatus h = context.history->status();
        j["history"] = {
            {"ok",     h.ok    },
            {"reason", h.reason},
            {"path",   h.path  },
        };
    }
    return dump(j);
}

std::string fields_json(const Sweep &s, const ApiContext &context, WallClock::time_point now)
{
    json j = summary_json(s, context, now);
    json fields = json::array();
    for (const Reading &r : s.readings)
        fields.push_back(reading_json(r, s, now));
    j["fields"] = std::move(fields);
    return dump(j);
}

}  // namespace qd
