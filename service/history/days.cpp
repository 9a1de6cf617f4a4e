#include "history/days.h"

#include <algorithm>
#include <ctime>

namespace qd::history {

namespace {

// The controller shows today's energy in tenths of a kWh and its lifetime
// counters in whole kWh and Ah: a lifetime difference says more than the
// last "today" value only when it exceeds that value by a whole unit.
constexpr double kLifetimeStep = 1.0;
// A "today" counter that falls by more than this was reset.
constexpr double kFallBack = 0.05;

bool fell_back(const std::optional<double> &now, double before)
{
    return now && *now < before - kFallBack;
}

// The day's total: the last "today" value seen, unless the lifetime counter
// shows for certain that the day went on while the service did not see it;
// then the middle of what the counters allow (within one whole unit).
double total(double last_seen, const Base &base, const std::optional<double> &lifetime,
             const std::optional<double> &today_now)
{
    if (!base.known || !lifetime || !today_now)
        return last_seen;
    // The lifetime at the reset lies in [lifetime - today, that + 1).
    const double reset_low = *lifetime - *today_now;
    const double least = reset_low - base.high;
    if (least <= last_seen)
        return last_seen;
    return (reset_low + kLifetimeStep / 2) - (base.low + base.high) / 2;
}

}  // namespace

void Base::narrow(const std::optional<double> &lifetime, const std::optional<double> &today)
{
    if (!lifetime || !today)
        return;
    const double low_now = *lifetime - *today;
    const double high_now = low_now + kLifetimeStep;
    low = known ? std::max(low, low_now) : low_now;
    high = known ? std::min(high, high_now) : high_now;
    known = true;
}

std::string local_date(int64_t time_ms)
{
    const std::time_t t = static_cast<std::time_t>(time_ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &tm));
}

std::vector<DayRow> DayCounter::add(const DaySample &s)
{
    std::vector<DayRow> closed;
    if (!open_) {
        if (s.up && s.energy_today)
            begin(s);
        return closed;
    }
    OpenDay &d = *open_;
    if (s.up &&
        (fell_back(s.energy_today, d.energy_today) || fell_back(s.charge_today, d.charge_today))) {
        closed.push_back(close(s));
        begin(s);
        return closed;
    }
    extend(s);
    return closed;
}

void DayCounter::begin(const DaySample &s)
{
    OpenDay d;
    d.row.start_ms = s.time_ms;
    d.row.open = true;
    d.energy_today = s.energy_today.value_or(0);
    d.charge_today = s.charge_today.value_or(0);
    open_ = d;
    extend(s);
}

DayRow DayCounter::close(const DaySample &s)
{
    OpenDay &d = *open_;
    DayRow row = d.row;
    row.open = false;
    row.energy_kwh = total(d.energy_today, d.energy_base, s.energy_lifetime, s.energy_today);
    row.charge_ah = total(d.charge_today, d.charge_base, s.charge_lifetime, s.charge_today);
    if (row.date.empty())
        row.date = local_date(row.start_ms);
    return row;
}

void DayCounter::extend(const DaySample &s)
{
    OpenDay &d = *open_;
    DayRow &r = d.row;
    const int64_t gap = s.time_ms - d.last_ms;
    const double dt = d.last_ms > 0 && gap > 0 && gap <= max_gap_ms_ ? gap / 1000.0 : 0;
    // Time counts for the state the controller was in at the sample before.
    if (d.last_ms > 0 && !d.last_up)
        r.down_s += dt;
    d.last_ms = std::max(d.last_ms, s.time_ms);
    d.last_up = s.up;
    r.end_ms = d.last_ms;
    if (!s.up)
        return;
    if (s.stage == "absorb")
        r.absorb_s += dt;
    else if (s.stage == "float" || s.stage == "float_mppt")
        r.float_s += dt;
    d.energy_base.narrow(s.energy_lifetime, s.energy_today);
    d.charge_base.narrow(s.charge_lifetime, s.charge_today);
    if (s.energy_today) {
        d.energy_today = *s.energy_today;
        r.energy_kwh = d.energy_today;
        // Dated by the production: the local date of the first sample
        // that shows some.
        if (r.date.empty() && *s.energy_today > 0)
            r.date = local_date(s.time_ms);
    }
    if (s.charge_today) {
        d.charge_today = *s.charge_today;
        r.charge_ah = d.charge_today;
    }
    if (s.pv_voltage)
        r.pv_voltage_max = std::max(r.pv_voltage_max, *s.pv_voltage);
    if (s.output_power)
        r.output_power_max = std::max(r.output_power_max, *s.output_power);
    if (s.battery_voltage) {
        const bool first = r.battery_voltage_min == 0 && r.battery_voltage_max == 0;
        r.battery_voltage_min =
            first ? *s.battery_voltage : std::min(r.battery_voltage_min, *s.battery_voltage);
        r.battery_voltage_max = std::max(r.battery_voltage_max, *s.battery_voltage);
    }
}

}  // namespace qd::history
