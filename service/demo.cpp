#include "demo.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "field_model.h"
#include "history/database.h"
#include "history/days.h"
#include "quentar_sim.h"
#include "solar_day.h"

namespace qd {

namespace {

// The demo's day, sped up: the sun rises every five minutes.
constexpr auto kDemoDay = std::chrono::minutes(5);
constexpr int64_t kMinute = 60'000;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// The simulator's stage codes and what the field model calls them.
const char *stage_key(int code)
{
    switch (code) {
    case 3:
        return "absorb";
    case 4:
        return "bulk_mppt";
    case 5:
        return "float";
    default:
        return "resting";
    }
}

history::Value value(const char *key, double v)
{
    const qmodel::Entry *e = qmodel::by_key(key);
    return {key, e != nullptr ? std::string(e->unit) : std::string(),
            e != nullptr && e->kind == qmodel::Kind::counter, v};
}

// Each day's own weather: a fraction of a clear day's yield, the same for a
// day whatever the run (a small hash of the day's number).
double clearness(int64_t day)
{
    const auto h = static_cast<uint32_t>(day * 2654435761U);
    return 0.45 + 0.55 * static_cast<double>(h >> 16) / 65535.0;
}

int64_t local_midnight(int64_t ms)
{
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

}  // namespace

Demo::Demo() = default;

Demo::~Demo()
{
    if (sim_)
        sim_->stop();
}

bool Demo::start()
{
    qsim::Options options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.device_type = 251;
    options.lifetime = std::chrono::hours(24 * 365);
    options.max_events = 1000;  // the demo never looks at the log
    qsim::SolarDay day;
    day.length = kDemoDay;
    day.start_phase = 0.1;  // the demo starts in the morning
    day.day_kwh = 3.2;
    options.live_registers = qsim::solar_live(day);
    sim_ = std::make_unique<qsim::Simulator>(options);
    return sim_->start();
}

int Demo::port() const { return sim_ ? sim_->port() : 0; }

void add_demo_flags(std::vector<std::pair<std::string, std::string>> &given, int port)
{
    const char *tmp = std::getenv("TMPDIR");
    const std::string folder = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") +
                               "/quentard-demo-" + std::to_string(getuid());
    given.insert(given.begin(), {
                                    {"--poll-interval",   "2"                   },
                                    {"--controller-name", "demo"                },
                                    {"--history-path",    folder + "/history.db"},
    });
    given.emplace_back("--controller-host", "127.0.0.1");
    given.emplace_back("--controller-port", std::to_string(port));
}

bool make_up_history(history::Database &db, int64_t now_ms, int days, std::string &reason)
{
    qsim::SolarDay sun;
    sun.length = std::chrono::hours(24);
    sun.start_phase = 0;
    sun.day_kwh = 1;  // scaled by each day's clearness below
    const int64_t dawn0 = local_midnight(now_ms - days * kDay) + 6 * kHour;
    double lifetime_kwh = 9000;
    std::vector<history::Record> records;
    history::DayCounter counter(5 * kMinute);
    std::vector<DayRow> closed;
    for (int64_t t = dawn0; t < now_ms - kMinute; t += kMinute) {
        const auto s = qsim::solar_state(sun, std::chrono::milliseconds(t - dawn0));
        const double clear = clearness(s.day + dawn0 / kDay);
        const double kwh_day = 4.5 * clear;
        const double kwh = kwh_day * s.kwh_today;
        const double watts = 1300 * clear * s.sun;
        const double pv = s.sun > 0 ? 62 + 18 * std::sqrt(s.sun) : 3;
        const double battery = 25.4 + 2.2 * s.sun * clear;
        const double done = lifetime_kwh + kwh;
        history::Record r;
        r.time_ms = t;
        r.values = {
            value("battery_voltage", std::round(battery * 10) / 10),
            value("pv_voltage", std::round(pv * 10) / 10),
            value("output_power", std::round(watts)),
            value("output_current", std::round(watts / battery * 10) / 10),
            value("pv_current", std::round(watts / pv * 10) / 10),
            value("energy_today", std::round(kwh * 10) / 10),
            value("charge_today", std::round(kwh * 1000 / 26)),
            value("charge_stage", s.stage),
            value("energy_lifetime", std::floor(done)),
            value("charge_lifetime", std::floor(done * 1000 / 26)),
            value("fet_temperature", std::round((24 + 16 * s.sun * clear) * 10) / 10),
            value("battery_temperature", std::round((21 + 4 * s.sun) * 10) / 10),
        };
        history::DaySample d;
        d.time_ms = t;
        d.up = true;
        d.energy_today = r.values[5].value;
        d.charge_today = r.values[6].value;
        d.energy_lifetime = r.values[8].value;
        d.charge_lifetime = r.values[9].value;
        d.pv_voltage = r.values[1].value;
        d.output_power = r.values[2].value;
        d.battery_voltage = r.values[0].value;
        d.stage = stage_key(s.stage);
        for (DayRow &row : counter.add(d))
            closed.push_back(std::move(row));
        records.push_back(std::move(r));
        // At the day's last minute its yield joins the lifetime count.
        if (s.phase + 1.0 / 1440 >= 1)
            lifetime_kwh += kwh_day;
    }
    return db.write(records, closed, std::nullopt, reason) && db.trim(now_ms, reason);
}

void prefill_history(const std::string &path, int64_t now_ms)
{
    history::Database db;
    std::string reason;
    if (!db.open(path, {}, reason) || !db.empty())
        return;
    make_up_history(db, now_ms, 7, reason);
}

}  // namespace qd
