#include "demo.h"

#include <sys/stat.h>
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

// One made-up sweep at `t` and what the days take of it.
void made_up_sweep(const qsim::SolarDay &sun, int64_t t, int64_t dawn0, double lifetime_kwh,
                   const std::vector<const qmodel::Entry *> &others, history::Record &r,
                   history::DaySample &d)
{
    const auto s = qsim::solar_state(sun, std::chrono::milliseconds(t - dawn0));
    const double clear = clearness(s.day + dawn0 / kDay);
    const double kwh = 4.5 * clear * s.kwh_today;
    const double watts = std::round(1300 * clear * s.sun);
    const double pv = std::round((s.sun > 0 ? 62 + 18 * std::sqrt(s.sun) : 3) * 10) / 10;
    const double battery = std::round((25.4 + 2.2 * s.sun * clear) * 10) / 10;
    const double done = lifetime_kwh + kwh;
    r.time_ms = t;
    for (const qmodel::Entry *e : others)
        r.values.push_back(
            value(std::string(e->key).c_str(), std::round((20 + 8 * s.sun * clear) * 10) / 10));
    r.values.push_back(value("charge_stage", s.stage));
    r.values.push_back(value("energy_lifetime", std::floor(done)));
    r.values.push_back(value("charge_lifetime", std::floor(done * 1000 / 26)));
    // The values the days and the page use, in place of the drift.
    auto set = [&r](const char *key, double v) {
        for (history::Value &x : r.values)
            if (x.key == key)
                x.value = v;
    };
    set("battery_voltage", battery);
    set("pv_voltage", pv);
    set("output_power", watts);
    set("output_current", std::round(watts / battery * 10) / 10);
    set("pv_current", std::round(watts / pv * 10) / 10);
    set("energy_today", std::round(kwh * 10) / 10);
    set("charge_today", std::round(kwh * 1000 / 26));
    d.time_ms = t;
    d.up = true;
    d.energy_today = std::round(kwh * 10) / 10;
    d.charge_today = std::round(kwh * 1000 / 26);
    d.energy_lifetime = std::floor(done);
    d.charge_lifetime = std::floor(done * 1000 / 26);
    d.pv_voltage = pv;
    d.output_power = watts;
    d.battery_voltage = battery;
    d.stage = stage_key(s.stage);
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

namespace {

// The demo's folder in the temporary directory: the same one each run (so
// that a restarted demo shows its history), made private to the user. One
// that someone else made there, or a link, is not used: a fresh folder of
// mkdtemp's then.
std::string demo_folder()
{
    const char *tmp = std::getenv("TMPDIR");
    const std::string base = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
    std::string folder = base + "/quentard-demo-" + std::to_string(getuid());
    mkdir(folder.c_str(), 0700);
    struct stat st {};
    if (lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
        (st.st_mode & 077) == 0)
        return folder;
    std::string pattern = base + "/quentard-demo-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr)
        return pattern;
    return folder;
}

}  // namespace

void add_demo_flags(std::vector<std::pair<std::string, std::string>> &given, int port)
{
    const std::string folder = demo_folder();
    given.insert(given.begin(), {
                                    {"--poll-interval",   "2"                   },
                                    {"--controller-name", "demo"                },
                                    {"--history-path",    folder + "/history.db"},
    });
    given.emplace_back("--controller-host", "127.0.0.1");
    given.emplace_back("--controller-port", std::to_string(port));
}

bool make_up_history(history::Database &db, int64_t now_ms, int days, int64_t step_ms,
                     std::string &reason)
{
    qsim::SolarDay sun;
    sun.length = std::chrono::hours(24);
    sun.start_phase = 0;
    sun.day_kwh = 1;  // scaled by each day's clearness below
    const int64_t dawn0 = local_midnight(now_ms - days * kDay) + 6 * kHour;
    // The rest of a sweep's values (temperatures, aux, battery monitor...)
    // follow the sun a little, in the field model's own steps.
    std::vector<const qmodel::Entry *> others;
    for (const qmodel::Entry *e : qmodel::sweep(qmodel::kStatusBlock))
        if (e->kind == qmodel::Kind::gauge && qmodel::by_key(e->key) == e)
            others.push_back(e);
    double lifetime_kwh = 9000;
    history::DayCounter counter(5 * kMinute);
    // A transaction per day: what a year of sweeps would hold at once never
    // sits in memory.
    for (int64_t day_start = dawn0; day_start < now_ms - step_ms; day_start += kDay) {
        std::vector<history::Record> records;
        std::vector<DayRow> closed;
        const int64_t day_end = std::min(day_start + kDay, now_ms - step_ms);
        for (int64_t t = day_start; t < day_end; t += step_ms) {
            history::Record r;
            history::DaySample d;
            made_up_sweep(sun, t, dawn0, lifetime_kwh, others, r, d);
            for (DayRow &row : counter.add(d))
                closed.push_back(std::move(row));
            records.push_back(std::move(r));
        }
        // The day's whole yield joins the lifetime count.
        lifetime_kwh += 4.5 * clearness((day_start - dawn0) / kDay + dawn0 / kDay);
        if (!db.write(records, closed, std::nullopt, reason) || !db.trim(day_end, reason))
            return false;
    }
    return db.trim(now_ms, reason);
}

void prefill_history(const std::string &path, int64_t now_ms)
{
    history::Database db;
    std::string reason;
    if (!db.open(path, {}, reason) || !db.empty())
        return;
    make_up_history(db, now_ms, 7, kMinute, reason);
}

}  // namespace qd
