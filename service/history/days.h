// Production days as the controller counts them. The controller resets its
// "today" counters (energy, amp-hours) at its own start of day, usually at
// dawn, not at midnight; a day here runs from one such reset to the next.
//
// The day's energy and charge are the controller's own "today" counters, so
// a service restarted mid-day resumes the stored row and counts nothing
// twice. When the service was down across a reset, the lifetime counters
// give what the closed day produced after the service last saw it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/history.h"

namespace qd::history {

// What one sweep brings for the days (absent values stay empty).
struct DaySample {
    int64_t time_ms = 0;
    bool up = false;
    std::optional<double> energy_today;     // kWh
    std::optional<double> charge_today;     // Ah
    std::optional<double> energy_lifetime;  // kWh (whole kWh on the controller)
    std::optional<double> charge_lifetime;  // Ah
    std::optional<double> pv_voltage;
    std::optional<double> output_power;
    std::optional<double> battery_voltage;
    std::string stage;  // charge_stage's state key, "" when not read
};

// What the lifetime counter stood at when the day began. The controller
// shows it in whole units, so each sweep only bounds it: the lifetime minus
// today, up to one unit more. The bounds narrow over the day.
struct Base {
    double low = 0;
    double high = 0;
    bool known = false;
    void narrow(const std::optional<double> &lifetime, const std::optional<double> &today);
};

// The open day with what resuming it needs beside the row itself.
struct OpenDay {
    DayRow row;
    double energy_today = 0;  // the counters as last seen
    double charge_today = 0;
    Base energy_base;
    Base charge_base;
    int64_t last_ms = 0;  // the last sample seen (up or down)
    bool last_up = false;
};

class DayCounter {
  public:
    // The longest gap between two samples that still counts as time in a
    // stage or down; longer gaps are the service's own absence.
    explicit DayCounter(int64_t max_gap_ms) : max_gap_ms_(max_gap_ms) {}

    // The open day stored before a restart, if any.
    void resume(std::optional<OpenDay> day) { open_ = std::move(day); }

    // Takes a sample; returns the days it closed (at most one).
    std::vector<DayRow> add(const DaySample &sample);

    const std::optional<OpenDay> &open() const { return open_; }

  private:
    void begin(const DaySample &s);
    DayRow close(const DaySample &s);
    void extend(const DaySample &s);

    int64_t max_gap_ms_;
    std::optional<OpenDay> open_;
};

// The local date (YYYY-MM-DD, the TZ of the process) of a Unix time in ms.
std::string local_date(int64_t time_ms);

}  // namespace qd::history
