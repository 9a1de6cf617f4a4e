// The history's SQLite file: every sweep's values for a while (raw), their
// one-minute and fifteen-minute roll-ups for longer, and the production days.
//
// One writer (the recorder's thread) and any number of readers (HTTP threads,
// through a connection of their own); WAL lets them run side by side. Each
// sweep goes in as one transaction, committed to disk before the next, so a
// kill or a power cut loses at most the sweep in flight. A sweep is one raw
// row (its values packed). The minutes are summed up in memory and written
// when their quarter closes, with the quarter's roll-up: they come from the
// raw rows, which are kept until then, so a restart sums up again what was
// not written, and answers take the minutes not yet written from raw rows.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "history/days.h"
#include "history/sql.h"
#include "store/history.h"

namespace qd::history {

inline constexpr int kSchemaVersion = 2;
// The statements that bring the schema from `version` - 1 to `version`.
const char *migration_sql(int version);
inline constexpr int64_t kMinuteMs = 60'000;
inline constexpr int64_t kQuarterMs = 15 * kMinuteMs;
inline constexpr int64_t kDayMs = 24 * 60 * kMinuteMs;

struct Limits {
    int64_t keep_raw_ms = 2 * kDayMs;
    int64_t keep_minutes_ms = 90 * kDayMs;
    int64_t keep_quarters_ms = 3653 * kDayMs;
    int64_t max_bytes = 0;  // 0: no cap
    int cache_kib = 1024;   // SQLite's page cache, per connection
};

// One value of a sweep.
struct Value {
    std::string key;  // the field model's key
    std::string unit;
    bool counter = false;
    double value = 0;
};

struct Record {
    int64_t time_ms = 0;
    std::vector<Value> values;
};

class Database {
  public:
    Database();
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Opens (or creates) the file and brings its schema up to date. A file
    // that is damaged is renamed to PATH.corrupt-TIME (with its -wal) and a
    // new one begun: moved_aside() then names it. False, with one line in
    // `reason`, when the file cannot be used (unwritable, newer schema).
    bool open(const std::string &path, const Limits &limits, std::string &reason);
    void close();
    bool is_open() const { return static_cast<bool>(db_); }
    const std::string &moved_aside() const { return moved_aside_; }
    // The last failure was the file's damage (worth moving it aside).
    bool corrupt() const { return corrupt_; }

    // Sweeps (one, or a made-up stretch in time order), the roll-ups of the
    // minutes and quarters they close, and the days, in one transaction.
    bool write(std::span<const Record> records, const std::vector<DayRow> &closed,
               const std::optional<OpenDay> &open, std::string &reason);
    // Drops what is past its keeping, then the oldest rows while the file
    // is above max_bytes (raw first, then minutes, then quarters).
    bool trim(int64_t now_ms, std::string &reason);
    // The open day stored by the last run, if any.
    std::optional<OpenDay> open_day();

    // Readers: any thread.
    bool history(const HistoryRequest &request, int64_t now_ms, HistoryAnswer &answer,
                 std::string &error) const;
    bool days(int64_t from_ms, int64_t to_ms, std::vector<DayRow> &rows, std::string &error) const;
    std::unique_ptr<Backlog> backlog(const std::string &outlet, std::size_t max_items);

    // Nothing recorded yet (no sweep, no day).
    bool empty();
    // The file's pages in use, in bytes (without its free pages).
    int64_t used_bytes();

  private:
    bool open_healthy(std::string &reason);
    bool open_file(const std::string &path, const Limits &limits, std::string &reason);
    bool create_or_migrate(std::string &reason);
    bool prepare(std::string &reason);
    bool fail(const char *what, std::string &reason);
    std::optional<int64_t> series_id(const Value &value);
    // The open minute's sums for one series.
    struct Sums {
        int64_t n = 0;
        double sum = 0, min = 0, max = 0, last = 0;
    };
    struct Closed {
        int64_t series;
        int64_t t;
        Sums sums;
    };
    struct Rollup {
        std::optional<int64_t> minute_mark;   // start of the open minute
        std::optional<int64_t> quarter_mark;  // and of the first quarter not rolled up
        std::vector<Sums> minute;             // the open minute's, by series id
        std::vector<Closed> closed;           // minutes closed, not written yet
    };
    // Closes the open minute when `time_ms` lies past it; when its quarter
    // closed too, writes the minutes and the quarter's roll-up.
    bool roll_up(int64_t time_ms);
    // Raw rows from here on may not be trimmed yet (their minutes are not written).
    int64_t unwritten_from() const;
    void add_to_minute(int64_t series, double value);
    bool resume_minute(std::string &reason);
    bool put_day(const DayRow &row, const OpenDay *open);

    std::string path_;
    Limits limits_;
    std::string moved_aside_;
    bool corrupt_ = false;

    Connection db_;
    std::unordered_map<std::string, int64_t> series_;
    Statement insert_raw_, insert_series_, put_day_, put_minute_, roll_quarters_;
    Rollup rollup_;
    std::string packed_;  // the sweep being written

    mutable std::mutex read_mutex_;
    mutable Connection reader_;
};

}  // namespace qd::history
