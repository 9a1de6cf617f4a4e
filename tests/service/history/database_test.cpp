// The history's SQLite file on a real file system: roll-ups, the source a
// question is answered from, retention and the size cap, a restart, damaged
// and newer files, and the outlets' backlogs.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "history/database.h"

namespace {

namespace fs = std::filesystem;
using qd::HistoryAnswer;
using qd::HistoryRequest;
using qd::history::Database;
using qd::history::kMinuteMs;
using qd::history::kQuarterMs;
using qd::history::Limits;
using qd::history::Record;

// Drives the history database on real files in temporary folders and checks it from two sides:
// through its own answers and through a second, read-only SQLite connection that sees what was
// committed. Sweeps go in as raw rows, are summed up into minutes and those into quarters, and
// both are written once a later sweep closes the quarter. Times are passed in by the tests, as
// milliseconds counted from this start, which lies on a quarter so that minute and quarter buckets
// begin at round offsets from it.
constexpr int64_t kT0 = 1'780'272'000'000;  // 2026-06-01 00:00 UTC, a quarter's start
constexpr int64_t kHour = 3600'000;

// A temporary folder that lives as long as the object. Declare it before the Database that uses
// it: locals are destroyed in reverse order, so the file is closed before the folder goes.
struct Folder {
    Folder()
    {
        // An array and not a pointer to the literal, because mkdtemp writes the chosen name over
        // the X characters.
        char name[] = "/tmp/quentar-history-XXXXXX";
        path = mkdtemp(name);
    }
    // Removes whatever stands next to the database too, such as SQLite's side files and a damaged
    // file moved aside.
    ~Folder() { fs::remove_all(path); }
    std::string file(const char *name = "history.db") const { return path + "/" + name; }
    std::string path;
};

// A sweep with battery_voltage = v, the lifetime counter = c.
Record sweep(int64_t t, double v, double c = 0)
{
    Record r;
    r.time_ms = t;
    // The third member tells a counter from a measured value. It decides the roll-up: a measured
    // value gets minimum, maximum and mean, a counter keeps its last value.
    r.values.push_back({"battery_voltage", "V", false, v});
    r.values.push_back({"energy_lifetime", "kWh", true, c});
    return r;
}

// Writes one sweep in a call of its own, without an open day. A failure is reported here with the
// database's reason, and the result lets a caller stop its test as well.
bool write(Database &db, const Record &r)
{
    std::string reason;
    // The pointer and the length 1 present the single record as a sequence without copying it into
    // a vector.
    const bool ok = db.write({&r, 1}, {}, std::nullopt, reason);
    EXPECT_TRUE(ok) << reason;
    return ok;
}

// Asks for a range and returns the answer; a step of 0 leaves the choice to the database. A failed
// question is reported but the answer still comes back, possibly without series, so callers assert
// the sizes before they index.
HistoryAnswer ask(const Database &db, int64_t from, int64_t to, int64_t step, int64_t now,
                  std::vector<std::string> keys = {"battery_voltage"})
{
    HistoryAnswer a;
    std::string error;
    EXPECT_TRUE(db.history({from, to, step, std::move(keys)}, now, a, error)) << error;
    return a;
}

// Runs a query on its own connection and returns the first column of the first row. The result is
// -1 when the query cannot be prepared or yields no row. An aggregate such as min(t) over an empty
// table does yield a row, whose NULL reads as 0.
int64_t rows(const std::string &path, const std::string &sql)
{
    sqlite3 *db = nullptr;
    // Read-only, so a look at the file can neither create it nor change what the test examines.
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *s = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int64(s, 0);
    // Finalized before closing, because sqlite3_close refuses while a statement is left. A
    // statement that was never prepared is null, which finalize accepts.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
}

// Writes values whose sums can be worked out by hand and compares both roll-up levels with them.
// The last sweep is at minute 31, past the second quarter's end, so that two quarters are closed.
TEST(HistoryFile, RollsUpMinutesAndQuartersAsTheyClose)
{
    Folder dir;
    Database db;
    std::string reason;
    ASSERT_TRUE(db.open(dir.file(), {}, reason)) << reason;
    // Sweeps every 10 s for 31 minutes: in minute m, values m, m+1, ... m+5.
    // One transaction per sweep, as the service writes them.
    for (int64_t t = kT0; t <= kT0 + 31 * kMinuteMs; t += 10'000) {
        const int64_t m = (t - kT0) / kMinuteMs;
        // Position of the sweep within its minute, 0 to 5. At 130 s, m is 2 and i is 1, so the
        // value is 3.
        const int64_t i = (t - kT0) % kMinuteMs / 10'000;
        // The counter is the elapsed time itself, so the value found in a bucket tells which sweep
        // it came from.
        ASSERT_TRUE(write(db, sweep(t, static_cast<double>(m + i), static_cast<double>(t - kT0))));
    }
    const int64_t now = kT0 + 31 * kMinuteMs;
    // The end of the range is exclusive: a sweep exists at minute 30, yet the answer stops at the
    // bucket of minute 29.
    const HistoryAnswer minutes = ask(db, kT0, kT0 + 30 * kMinuteMs, kMinuteMs, now);
    EXPECT_EQ(minutes.source, "minutes");
    ASSERT_EQ(minutes.series.size(), 1U);
    const auto &points = minutes.series[0].points;
    ASSERT_EQ(points.size(), 30U);
    for (int64_t m = 0; m < 30; ++m) {
        SCOPED_TRACE(m);
        EXPECT_EQ(points[m].time_ms, kT0 + m * kMinuteMs);
        EXPECT_DOUBLE_EQ(points[m].min, m);
        EXPECT_DOUBLE_EQ(points[m].max, m + 5);
        // The six values m to m+5 average m + 2.5, as for minute 4: 4 to 9 give 6.5.
        EXPECT_DOUBLE_EQ(points[m].mean, m + 2.5);
        EXPECT_DOUBLE_EQ(points[m].last, m + 5);
    }
    // Two closed quarters: means weighted by the sweeps behind each minute.
    const HistoryAnswer quarters = ask(db, kT0, kT0 + 30 * kMinuteMs, kQuarterMs, now);
    EXPECT_EQ(quarters.source, "quarters");
    ASSERT_EQ(quarters.series[0].points.size(), 2U);
    EXPECT_DOUBLE_EQ(quarters.series[0].points[0].min, 0);
    // The first quarter covers minutes 0 to 14, whose highest value is 14 + 5.
    EXPECT_DOUBLE_EQ(quarters.series[0].points[0].max, 19);
    // The minutes 0 to 14 average 7, and each adds 2.5 from its own six sweeps.
    EXPECT_DOUBLE_EQ(quarters.series[0].points[0].mean, 7 + 2.5);
    EXPECT_DOUBLE_EQ(quarters.series[0].points[1].last, 29 + 5);
    // A counter shows its last value in each bucket, whatever the source.
    const HistoryAnswer counter =
        ask(db, kT0, kT0 + 30 * kMinuteMs, kQuarterMs, now, {"energy_lifetime"});
    ASSERT_EQ(counter.series[0].points.size(), 2U);
    EXPECT_TRUE(counter.series[0].counter);
    // The last sweep of the first quarter is 10 s before its end, at 890000 ms. Mean and minimum
    // repeat that value, as averaging a running total would mean nothing.
    EXPECT_DOUBLE_EQ(counter.series[0].points[0].mean, 15 * kMinuteMs - 10'000);
    EXPECT_DOUBLE_EQ(counter.series[0].points[0].min, 15 * kMinuteMs - 10'000);
}

// Nothing is written to the file, so source and step follow from the span, the step asked for and
// the age of the range alone.
TEST(HistoryFile, AnswersFromTheBestSourceAndNeverTooManyPoints)
{
    Folder dir;
    Database db;
    std::string reason;
    ASSERT_TRUE(db.open(dir.file(), {}, reason)) << reason;
    const int64_t now = kT0 + 400 * qd::history::kDayMs;
    struct Case {
        const char *what;
        int64_t span_ms;
        int64_t step_ms;  // asked (0: chosen)
        const char *source;
        int64_t step_used;
    };
    const int64_t hour = 60 * kMinuteMs;
    const int64_t day = qd::history::kDayMs;
    // Steps are whole buckets of the source: a year's 31536 s are 36 quarters.
    const Case cases[] = {
        {"an hour, as stored",                                 hour,      0,         "raw",      hour / 1000    },
        {"an hour in minutes",                                 hour,      kMinuteMs, "minutes",  kMinuteMs      },
        {"a day, in whole minutes",                            day,       0,         "minutes",  2 * kMinuteMs  },
        {"a week at one-minute points",                        7 * day,   kMinuteMs, "minutes",  kMinuteMs      },
        {"a week of raw points is past the raw rows' keeping", 7 * day,   10'000,    "minutes",
         kMinuteMs                                                                                              },
        {"a year",                                             365 * day, 0,         "quarters", 36 * kQuarterMs},
        {"a year asked per second is capped",                  365 * day, 1000,      "quarters", 2 * kQuarterMs },
        {"a year in days",                                     365 * day, day,       "quarters", day            },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const HistoryAnswer a = ask(db, now - c.span_ms, now, c.step_ms, now);
        EXPECT_EQ(a.source, c.source);
        EXPECT_EQ(a.step_ms, c.step_used);
    }
    HistoryAnswer a;
    std::string error;
    // Called directly because ask() expects success. A range that ends before it begins is refused
    // with a reason.
    EXPECT_FALSE(db.history({now, now - 1, 0, {}}, now, a, error));
    EXPECT_FALSE(error.empty());
}

// Checks the two ways rows leave the file: by age, with a separate limit for each level, and by
// size, where the raw rows are given up first.
TEST(HistoryFile, DropsWhatIsPastItsKeepingAndStaysUnderTheCap)
{
    Folder dir;
    Limits limits;
    limits.keep_raw_ms = 2 * kHour;
    limits.keep_minutes_ms = 6 * kHour;
    Database db;
    std::string reason;
    ASSERT_TRUE(db.open(dir.file(), limits, reason)) << reason;
    // Ten hours at one sweep every 10 s, written as a made-up stretch.
    std::vector<Record> stretch;
    for (int64_t t = kT0; t < kT0 + 10 * kHour; t += 10'000)
        stretch.push_back(sweep(t, 25 + std::sin(t / 1e6)));
    // All 3600 sweeps go in with one call, so the roll-ups must come out right when many quarters
    // close within a single write.
    ASSERT_TRUE(db.write(stretch, {}, std::nullopt, reason)) << reason;
    const int64_t now = kT0 + 10 * kHour;
    ASSERT_TRUE(db.trim(now, reason)) << reason;
    const std::string f = dir.file();
    // The row exactly at the limit stays: with ten hours written and two kept, the oldest is the
    // one at hour 8. For the minutes it is hour 4.
    EXPECT_EQ(rows(f, "SELECT min(t) FROM raw"), now - limits.keep_raw_ms);
    EXPECT_EQ(rows(f, "SELECT min(t) FROM minutes"), now - limits.keep_minutes_ms);
    EXPECT_EQ(rows(f, "SELECT min(t) FROM quarters"), kT0);

    // A cap below what the file holds: the oldest raw rows go first, the
    // roll-ups stay while raw rows are left to drop.
    const int64_t before = db.used_bytes();
    // One page less than is in use now, so trimming by age alone would not do and some raw rows
    // have to go.
    limits.max_bytes = before - int64_t{4} * 1024;  // a page
    // Limits are handed over when the file is opened, so the new cap needs a reopen.
    db.close();
    ASSERT_TRUE(db.open(f, limits, reason)) << reason;
    ASSERT_TRUE(db.trim(now, reason)) << reason;
    EXPECT_LE(db.used_bytes(), limits.max_bytes);
    // The oldest raw row is now younger than its age limit demands, so the cap took it; the
    // minutes below still begin at their own limit.
    EXPECT_GT(rows(f, "SELECT min(t) FROM raw"), now - limits.keep_raw_ms);
    EXPECT_EQ(rows(f, "SELECT min(t) FROM minutes"), now - limits.keep_minutes_ms);
    // The file itself shrinks (its free pages given back).
    db.close();
    // Measured after closing, when SQLite has no changes left outside the main file.
    EXPECT_LE(static_cast<int64_t>(fs::file_size(f)), before);
}

// Stops 90 s into a day, in the middle of a minute, and reopens the file. Both the stored state of
// the day and the half-finished minute must carry on as if nothing had happened.
TEST(HistoryFile, ARestartGoesOnWhereTheRollUpsAndTheOpenDayStood)
{
    Folder dir;
    std::string reason;
    qd::history::OpenDay day;
    day.row.start_ms = kT0;
    day.row.open = true;
    day.row.energy_kwh = 2.5;
    day.energy_today = 2.5;
    day.energy_base = {1000.5, 1001, true};
    // The time of the last sweep counted into the day, equal to the sweep it is written with
    // below.
    day.last_ms = kT0 + 90'000;
    {
        Database db;
        ASSERT_TRUE(db.open(dir.file(), {}, reason)) << reason;
        for (int64_t t = kT0; t < kT0 + 90'000; t += 10'000)
            write(db, sweep(t, 1));
        const Record r = sweep(kT0 + 90'000, 1);
        // The sweep and the state of the day go in with the same call, so the stored day matches
        // the last stored sweep. The end of the block then closes the file through the destructor.
        ASSERT_TRUE(db.write({&r, 1}, {}, day, reason)) << reason;
    }
    Database db;
    ASSERT_TRUE(db.open(dir.file(), {}, reason)) << reason;
    const auto resumed = db.open_day();
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->row.start_ms, kT0);
    EXPECT_DOUBLE_EQ(resumed->energy_today, 2.5);
    EXPECT_DOUBLE_EQ(resumed->energy_base.low, 1000.5);
    EXPECT_EQ(resumed->last_ms, kT0 + 90'000);
    // The second minute, begun before the restart, is rolled up whole after
    // it: written with the others when the quarter closes.
    for (int64_t t = kT0 + 100'000; t <= kT0 + kQuarterMs; t += 10'000)
        write(db, sweep(t, 2));
    // The loop includes the sweep at exactly 15 minutes, which belongs to the next quarter and
    // thereby closes this one.
    EXPECT_EQ(rows(dir.file(), "SELECT count(*) FROM minutes"), 30);  // 15 minutes, two series
    const HistoryAnswer a = ask(db, kT0, kT0 + 3 * kMinuteMs, kMinuteMs, kT0 + kQuarterMs);
    ASSERT_EQ(a.series[0].points.size(), 3U);
    EXPECT_DOUBLE_EQ(a.series[0].points[0].mean, 1);
    // The second minute has four sweeps of 1 from before the restart, at 60 to 90 s, and two of 2
    // from after it. A minimum of 2 would mean that the earlier ones were lost.
    EXPECT_DOUBLE_EQ(a.series[0].points[1].min, 1);
    EXPECT_DOUBLE_EQ(a.series[0].points[1].max, 2);
    EXPECT_DOUBLE_EQ(a.series[0].points[2].mean, 2);
}

// Spoils a closed file in two ways and expects opening to succeed all the same, with the damaged
// file kept under another name and a fresh one in its place.
TEST(HistoryFile, ADamagedFileIsMovedAsideAndANewOneBegun)
{
    struct Case {
        const char *what;
        void (*spoil)(const std::string &path);
    };
    // The first case fails at once, having no SQLite header. The second keeps its header and looks
    // like a database until the pages behind it are examined.
    const Case cases[] = {
        {"no database at all",
         [](const std::string &path) { std::ofstream(path) << std::string(8192, 'x'); }},
        {"pages overwritten",
         [](const std::string &path) {
             // Opening for reading and writing together keeps the content; an output stream alone
             // would truncate the file.
             std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(std::streamoff{2} * 4096);  // the table pages from the third on
             const std::string junk(std::size_t{3} * 4096, '\xA5');
             f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         }                                                                             },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Folder dir;
        std::string reason;
        {
            Database db;
            ASSERT_TRUE(db.open(dir.file(), {}, reason)) << reason;
            // An hour of sweeps gives the file enough pages for the second case to overwrite.
            std::vector<Record> hour;
            for (int64_t t = kT0; t < kT0 + kHour; t += 10'000)
                hour.push_back(sweep(t, 1));
            ASSERT_TRUE(db.write(hour, {}, std::nullopt, reason)) << reason;
        }
        c.spoil(dir.file());
        // Taken before the file is opened again, to compare it with the copy set aside.
        const auto size = fs::file_size(dir.file());
        Database db;
        ASSERT_TRUE(db.open(dir.file(), {}, reason)) << reason;
        ASSERT_FALSE(db.moved_aside().empty());
        EXPECT_EQ(fs::file_size(db.moved_aside()), size);  // kept as it was
        EXPECT_NE(db.moved_aside().find(".corrupt-"), std::string::npos);
        EXPECT_TRUE(write(db, sweep(kT0 + kHour, 1)));
    }
}

// A file of the first schema (a raw row per value), as the first release
// left it: ninety seconds of sweeps, the first minute rolled up.
void write_first_schema(const std::string &path)
{
    // Builds the old file with plain SQL on top of the first migration step.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The recursive query counts i from 0 to 8, one step per 10 s, with 12 + i for the voltage and
    // 100 + i for the counter. The minute row covers i = 0 to 5: six values from 12 to 17, mean
    // 14.5, last 17. The counter's row has NULL for mean, minimum and maximum, and 105 as its
    // last.
    const std::string sql =
        std::string("PRAGMA journal_mode=WAL;") + qd::history::migration_sql(1) + R"sql(
INSERT INTO series VALUES(1, 'battery_voltage', 'V', 0), (2, 'energy_lifetime', 'kWh', 1);
WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < 8)
INSERT INTO raw SELECT )sql" +
        std::to_string(kT0) +
        R"sql( + i * 10000, 1, 12 + i FROM s
          UNION ALL SELECT )sql" +
        std::to_string(kT0) +
        R"sql( + i * 10000, 2, 100 + i FROM s;
INSERT INTO minutes VALUES(1, )sql" +
        std::to_string(kT0) + R"sql(, 6, 14.5, 12, 17, 17), (2, )sql" + std::to_string(kT0) +
        R"sql(, 6, NULL, NULL, NULL, 105);
PRAGMA user_version=1;
)sql";
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
    sqlite3_free(error);
    sqlite3_close(db);
}

// Opening the old file converts it. The test then compares the values with those put in and writes
// on, to see that the converted rows still feed the roll-ups.
TEST(HistoryFile, AFirstSchemaFileMovesToOneRowPerSweepAndGoesOn)
{
    Folder dir;
    write_first_schema(dir.file());
    Database db;
    std::string reason;
    ASSERT_TRUE(db.open(dir.file(), {}, reason)) << reason;
    EXPECT_EQ(rows(dir.file(), "PRAGMA user_version"), 2);
    // The old table had 18 rows, two series at nine times; those of the same time are now one.
    EXPECT_EQ(rows(dir.file(), "SELECT count(*) FROM raw"), 9);  // a row per sweep
    EXPECT_EQ(rows(dir.file(), "SELECT count(*) FROM sqlite_master WHERE name = 'raw_by_value'"),
              0);
    // Every value came along.
    const int64_t now = kT0 + 90'000;
    // A step of 1 ms is finer than the 10 s between sweeps, so every stored sweep appears as a
    // point of its own.
    HistoryAnswer a = ask(db, kT0, kT0 + 90'000, 1, now, {"battery_voltage", "energy_lifetime"});
    EXPECT_EQ(a.source, "raw");
    ASSERT_EQ(a.series.size(), 2U);
    ASSERT_EQ(a.series[0].points.size(), 9U);
    ASSERT_EQ(a.series[1].points.size(), 9U);
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.series[0].points[i].time_ms, kT0 + int64_t{i} * 10'000);
        EXPECT_DOUBLE_EQ(a.series[0].points[i].last, 12.0 + i);
        EXPECT_DOUBLE_EQ(a.series[1].points[i].last, 100.0 + i);
    }
    // The second minute, begun under the old schema, is summed up whole.
    for (int64_t t = kT0 + 90'000; t <= kT0 + kQuarterMs; t += 10'000)
        write(db, sweep(t, 30));
    a = ask(db, kT0, kT0 + 2 * kMinuteMs, kMinuteMs, kT0 + kQuarterMs);
    ASSERT_EQ(a.source, "minutes");
    ASSERT_EQ(a.series[0].points.size(), 2U);
    EXPECT_DOUBLE_EQ(a.series[0].points[0].mean, 14.5);
    EXPECT_DOUBLE_EQ(a.series[0].points[1].min, 18);
    EXPECT_DOUBLE_EQ(a.series[0].points[1].max, 30);
    // The old rows at 60, 70 and 80 s hold 18, 19 and 20, the new ones at 90, 100 and 110 s hold
    // 30 each: 147 / 6 = 24.5.
    EXPECT_DOUBLE_EQ(a.series[0].points[1].mean, (18 + 19 + 20 + 30 + 30 + 30) / 6.0);
    // One row for each of the two series, so the minute was neither left out nor written twice.
    EXPECT_EQ(rows(dir.file(),
                   "SELECT count(*) FROM minutes WHERE t = " + std::to_string(kT0 + kMinuteMs)),
              2);
}

TEST(HistoryFile, MinutesNotYetWrittenAreAnsweredAndTheirRawRowsKept)
{
    Folder dir;
    Limits limits;
    // With this limit age alone would remove raw rows whose minutes are not in the file yet, and a
    // restart could not rebuild them.
    limits.keep_raw_ms = kMinuteMs;  // shorter than a quarter
    std::string reason;
    {
        Database db;
        ASSERT_TRUE(db.open(dir.file(), limits, reason)) << reason;
        // Ten minutes into a quarter: its minutes are summed up, not written.
        for (int64_t t = kT0; t < kT0 + 10 * kMinuteMs; t += 10'000)
            write(db, sweep(t, std::floor(static_cast<double>(t - kT0) / kMinuteMs)));
        EXPECT_EQ(rows(dir.file(), "SELECT count(*) FROM minutes"), 0);
        const HistoryAnswer a = ask(db, kT0, kT0 + 10 * kMinuteMs, kMinuteMs, kT0 + 10 * kMinuteMs);
        EXPECT_EQ(a.source, "minutes");
        // The table is still empty, so these ten points come from sums not yet written, including
        // minute 9, which no later sweep has closed.
        ASSERT_EQ(a.series[0].points.size(), 10U);
        EXPECT_DOUBLE_EQ(a.series[0].points[7].mean, 7);
        // Retention keeps the raw rows the minutes come from.
        ASSERT_TRUE(db.trim(kT0 + 10 * kMinuteMs, reason)) << reason;
        // By age only the last minute would stay; the oldest row is still the first sweep of the
        // open quarter.
        EXPECT_EQ(rows(dir.file(), "SELECT min(t) FROM raw"), kT0);
    }
    // After a restart the quarter closes with all its minutes.
    Database db;
    ASSERT_TRUE(db.open(dir.file(), limits, reason)) << reason;
    for (int64_t t = kT0 + 10 * kMinuteMs; t <= kT0 + kQuarterMs; t += 10'000)
        write(db, sweep(t, std::floor(static_cast<double>(t - kT0) / kMinuteMs)));
    EXPECT_EQ(rows(dir.file(), "SELECT count(*) FROM minutes"), 30);  // 15 minutes, two series
    const HistoryAnswer q = ask(db, kT0, kT0 + kQuarterMs, kQuarterMs, kT0 + kQuarterMs);
    EXPECT_EQ(q.source, "quarters");
    ASSERT_EQ(q.series[0].points.size(), 1U);
    // The minutes hold 0 to 14, which average 7. Had the ten from before the restart been lost, 10
    // to 14 would give 12.
    EXPECT_DOUBLE_EQ(q.series[0].points[0].mean, 7);
    EXPECT_DOUBLE_EQ(q.series[0].points[0].max, 14);
    // Once written, the raw rows may go.
    ASSERT_TRUE(db.trim(kT0 + kQuarterMs, reason)) << reason;
    EXPECT_EQ(rows(dir.file(), "SELECT min(t) FROM raw"), kT0 + kQuarterMs - kMinuteMs);
}

// A file from a newer program is intact, so it must be neither converted nor set aside as damaged:
// opening fails with a reason and leaves it as it was.
TEST(HistoryFile, ANewerSchemaIsLeftAlone)
{
    Folder dir;
    std::string reason;
    {
        Database db;
        ASSERT_TRUE(db.open(dir.file(), {}, reason)) << reason;
    }
    sqlite3 *raw = nullptr;
    sqlite3_open(dir.file().c_str(), &raw);
    // The version is a number in the file's header, so raising it is enough to make the file look
    // newer.
    sqlite3_exec(raw, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    Database db;
    EXPECT_FALSE(db.open(dir.file(), {}, reason));
    EXPECT_NE(reason.find("schema version 99"), std::string::npos) << reason;
    EXPECT_TRUE(db.moved_aside().empty());
    EXPECT_EQ(rows(dir.file(), "PRAGMA user_version"), 99);
}

// Two backlogs share one file under different names, each with its own limit, and neither may
// affect the other. What is left must still be there, in order, after closing and opening.
TEST(HistoryFile, BacklogsKeepTheNewestAndSurviveAReopen)
{
    Folder dir;
    std::string reason;
    Database db;
    ASSERT_TRUE(db.open(dir.file(), {}, reason)) << reason;
    {
        // The handles live in a block of their own, so they are gone before the database is
        // closed.
        auto a = db.backlog("influx", 3);
        auto b = db.backlog("other", 10);
        ASSERT_TRUE(a && b);
        for (int i = 1; i <= 5; ++i)
            ASSERT_TRUE(a->push(kT0 + i, "a" + std::to_string(i)));
        ASSERT_TRUE(b->push(kT0, "b1"));
        // Five were pushed with room for three, so the oldest two, a1 and a2, were dropped.
        EXPECT_EQ(a->size(), 3U);
        const auto items = a->front(2);
        ASSERT_EQ(items.size(), 2U);
        EXPECT_EQ(items[0].payload, "a3");
        EXPECT_EQ(items[1].payload, "a4");
        // Removes up to and including the given entry, here a3 alone. Reading with front() takes
        // nothing away, so an entry stays until it is popped.
        ASSERT_TRUE(a->pop_through(items[0].id));
        EXPECT_EQ(a->size(), 2U);
        EXPECT_EQ(b->size(), 1U);
    }
    db.close();
    ASSERT_TRUE(db.open(dir.file(), {}, reason)) << reason;
    auto a = db.backlog("influx", 3);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), 2U);
    // Asking for more than there is returns what is there.
    const auto items = a->front(10);
    ASSERT_EQ(items.size(), 2U);
    EXPECT_EQ(items[0].payload, "a4");
    EXPECT_EQ(items[0].time_ms, kT0 + 4);
    EXPECT_EQ(items[1].payload, "a5");
}

}  // namespace
