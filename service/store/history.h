// What an outlet may ask of the history (the SQLite store in history/): the
// HTTP answers read series and days through HistorySource, and an outlet that
// must not lose what it could not send yet (a time-series writer) keeps it
// in a Backlog. main.cpp hands the store's object to those that want it; an
// outlet never includes history/ itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qd {

// One point of a series: the values of a bucket [time_ms, time_ms + step).
// For a counter all four are its last value.
struct HistoryPoint {
    int64_t time_ms = 0;
    double mean = 0;
    double min = 0;
    double max = 0;
    double last = 0;
};

struct HistorySeries {
    std::string key;   // the field model's key
    std::string unit;  // its SI unit symbol ("" for states and plain numbers)
    bool counter = false;
    std::vector<HistoryPoint> points;  // oldest first; buckets without data are left out
};

struct HistoryRequest {
    int64_t from_ms = 0;
    int64_t to_ms = 0;
    int64_t step_ms = 0;            // 0: one chosen for about 1000 points
    std::vector<std::string> keys;  // empty: every series kept
};

struct HistoryAnswer {
    int64_t from_ms = 0;
    int64_t to_ms = 0;
    int64_t step_ms = 0;  // the step used (never finer than the source's)
    std::string source;   // "raw", "minutes" or "quarters"
    std::vector<HistorySeries> series;
};

// One production day as the controller counts it: from one reset of its
// "today" counters to the next.
struct DayRow {
    int64_t start_ms = 0;  // the day's first sweep
    int64_t end_ms = 0;    // its last sweep so far
    std::string date;      // local date of the day's production, YYYY-MM-DD
    bool open = false;     // the day still runs
    double energy_kwh = 0;
    double charge_ah = 0;
    double pv_voltage_max = 0;
    double output_power_max = 0;
    double battery_voltage_min = 0;
    double battery_voltage_max = 0;
    double absorb_s = 0;  // time in absorb
    double float_s = 0;   // time in float (and float MPPT)
    double down_s = 0;    // time with the controller down while the service ran
};

struct HistoryStatus {
    bool enabled = false;  // history.enabled
    bool ok = false;       // the file is open and the last write went in
    std::string reason;    // why not ok, one line
    std::string path;
};

// Items an outlet could not deliver yet, oldest first, kept in the history's
// file. Bounded: pushing beyond the limit drops the oldest. Any thread; each
// backlog has its own connection to the file.
struct BacklogItem {
    int64_t id = 0;  // increasing
    int64_t time_ms = 0;
    std::string payload;
};

class Backlog {
  public:
    virtual ~Backlog() = default;
    virtual bool push(int64_t time_ms, const std::string &payload) = 0;
    // Up to `count` of the oldest items, without removing them.
    virtual std::vector<BacklogItem> front(std::size_t count) = 0;
    // Removes every item up to and including `id` (once they were delivered).
    virtual bool pop_through(int64_t id) = 0;
    virtual std::size_t size() = 0;
};

class HistorySource {
  public:
    virtual ~HistorySource() = default;
    virtual HistoryStatus status() const = 0;
    // False with a one-line reason when the history cannot answer.
    virtual bool history(const HistoryRequest &request, HistoryAnswer &answer,
                         std::string &error) const = 0;
    // The days that started in [from_ms, to_ms), oldest first.
    virtual bool days(int64_t from_ms, int64_t to_ms, std::vector<DayRow> &rows,
                      std::string &error) const = 0;
    // A backlog named `outlet` (letters, digits, '_') holding at most
    // `max_items`; null when the file cannot be opened.
    virtual std::unique_ptr<Backlog> backlog(const std::string &outlet, std::size_t max_items) = 0;
};

}  // namespace qd
