/*
 * Stores sweeps of measured values in a SQLite file and answers queries over them at raw, minute
 * or quarter-hour resolution. A write puts each sweep into one packed raw row and adds it to sums
 * in memory; when a quarter hour ends, the minutes gathered are written and summed into quarters
 * within the same transaction. Those sums are lost when the process ends, so opening rebuilds them
 * from the raw rows, and trimming must spare raw rows whose minutes are not written. Writing and
 * trimming use one connection without a lock and belong to one thread. Range queries use a second,
 * read-only connection under a mutex that closing takes too.
 */
#include "history/database.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>

#include "history/packed.h"

namespace qd::history {

namespace {

// Migrations, one per schema version: step i brings version i to i + 1.
// Each runs in a transaction with the user_version it reaches.
constexpr const char *kMigrations[] = {
    // 1: series, raw values, roll-ups, days, outlets' backlogs.
    R"sql(
CREATE TABLE series(id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, unit TEXT NOT NULL,
                    counter INTEGER NOT NULL);
CREATE TABLE raw(t INTEGER NOT NULL, series INTEGER NOT NULL, v REAL NOT NULL,
                 PRIMARY KEY(t, series)) WITHOUT ROWID;
CREATE TABLE minutes(series INTEGER NOT NULL, t INTEGER NOT NULL, n INTEGER NOT NULL,
                     mean REAL, min REAL, max REAL, last REAL NOT NULL,
                     PRIMARY KEY(series, t)) WITHOUT ROWID;
CREATE TABLE quarters(series INTEGER NOT NULL, t INTEGER NOT NULL, n INTEGER NOT NULL,
                      mean REAL, min REAL, max REAL, last REAL NOT NULL,
                      PRIMARY KEY(series, t)) WITHOUT ROWID;
CREATE TABLE days(start INTEGER PRIMARY KEY, end INTEGER NOT NULL, date TEXT NOT NULL,
                  open INTEGER NOT NULL, energy_kwh REAL NOT NULL, charge_ah REAL NOT NULL,
                  pv_voltage_max REAL NOT NULL, output_power_max REAL NOT NULL,
                  battery_voltage_min REAL NOT NULL, battery_voltage_max REAL NOT NULL,
                  absorb_s REAL NOT NULL, float_s REAL NOT NULL, down_s REAL NOT NULL,
                  energy_today REAL, charge_today REAL, energy_base_low REAL,
                  energy_base_high REAL, charge_base_low REAL, charge_base_high REAL,
                  last_t INTEGER, last_up INTEGER);
CREATE TABLE backlog(id INTEGER PRIMARY KEY AUTOINCREMENT, outlet TEXT NOT NULL,
                     t INTEGER NOT NULL, payload TEXT NOT NULL);
CREATE INDEX backlog_outlet ON backlog(outlet, id);
)sql",
    // 2: one raw row per sweep, its values packed (history/packed.h).
    R"sql(
ALTER TABLE raw RENAME TO raw_by_value;
CREATE TABLE raw(t INTEGER PRIMARY KEY, v BLOB NOT NULL);
INSERT INTO raw(t, v) SELECT t, quentar_pack(series, v) FROM raw_by_value GROUP BY t;
DROP TABLE raw_by_value;
)sql",
};
// A new step goes at the end, with kSchemaVersion raised by one. Steps that have run must keep
// their place, because a file records just the number it has reached.
static_assert(std::size(kMigrations) == kSchemaVersion, "one migration per schema version");

// A minute that closed. A value equal to the minute's last (a quiet minute)
// is stored as NULL, which costs no space.
constexpr const char *kPutMinute = R"sql(
INSERT OR REPLACE INTO minutes(series, t, n, mean, min, max, last)
VALUES(?1, ?2, ?3, NULLIF(?4, ?7), NULLIF(?5, ?7), NULLIF(?6, ?7), ?7))sql";

// And the quarters, from the minutes.
constexpr const char *kRollQuarters = R"sql(
INSERT OR REPLACE INTO quarters(series, t, n, mean, min, max, last)
SELECT series, b, n, NULLIF(mean, last), NULLIF(lo, last), NULLIF(hi, last), last FROM (
  SELECT m.series AS series, m.t / 900000 * 900000 AS b, sum(m.n) AS n,
         sum(coalesce(m.mean, m.last) * m.n) / sum(m.n) AS mean,
         min(coalesce(m.min, m.last)) AS lo, max(coalesce(m.max, m.last)) AS hi,
         (SELECT l.last FROM minutes AS l WHERE l.series = m.series
            AND l.t < m.t / 900000 * 900000 + 900000 ORDER BY l.t DESC LIMIT 1) AS last
  FROM minutes AS m WHERE m.series IN (SELECT id FROM series) AND m.t >= ?1 AND m.t < ?2
  GROUP BY m.series, b))sql";

// `start` is the primary key, so writing a day again replaces its earlier row instead of adding a
// second one.
constexpr const char *kPutDay = R"sql(
INSERT OR REPLACE INTO days(start, end, date, open, energy_kwh, charge_ah, pv_voltage_max,
  output_power_max, battery_voltage_min, battery_voltage_max, absorb_s, float_s, down_s,
  energy_today, charge_today, energy_base_low, energy_base_high, charge_base_low,
  charge_base_high, last_t, last_up)
VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20,
       ?21))sql";

// read_day() reads these by position, so the order here and its indexes must change together.
// Columns 13 to 20 carry the state needed to go on with an open day.
constexpr const char *kDayColumns =
    "start, end, date, open, energy_kwh, charge_ah, pv_voltage_max, output_power_max, "
    "battery_voltage_min, battery_voltage_max, absorb_s, float_s, down_s, energy_today, "
    "charge_today, energy_base_low, energy_base_high, charge_base_low, charge_base_high, last_t, "
    "last_up";

// Rounds down for negative times too, where plain division would round towards zero: with a step
// of 60000, 125000 gives 120000 and -1 gives -60000.
int64_t floor_to(int64_t t, int64_t step)
{
    return t >= 0 ? t / step * step : -((-t + step - 1) / step) * step;
}

std::string utc_stamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm));
}

// Renames the file and its companions to PATH.corrupt-TIME[-wal|-shm].
std::string move_aside(const std::string &path, std::string &reason)
{
    std::string target = path + ".corrupt-" + utc_stamp();
    // The main file goes first. If that fails nothing has moved, and the empty result tells the
    // caller to stop.
    if (std::rename(path.c_str(), target.c_str()) != 0) {
        reason = "cannot move the damaged " + path + " aside: " + std::strerror(errno);
        return {};
    }
    // The companions may not exist, so failures are ignored. They must not stay beside the new
    // database, and the -wal can hold pages that the damaged file lacks.
    for (const char *suffix : {"-wal", "-shm"})
        std::rename((path + suffix).c_str(), (target + suffix).c_str());
    return target;
}

DayRow read_day(const Statement &s, OpenDay *open)
{
    DayRow r;
    r.start_ms = s.int64(0);
    r.end_ms = s.int64(1);
    r.date = s.text(2);
    r.open = s.int64(3) != 0;
    r.energy_kwh = s.real(4);
    r.charge_ah = s.real(5);
    r.pv_voltage_max = s.real(6);
    r.output_power_max = s.real(7);
    r.battery_voltage_min = s.real(8);
    r.battery_voltage_max = s.real(9);
    r.absorb_s = s.real(10);
    r.float_s = s.real(11);
    r.down_s = s.real(12);
    // Callers that want just the row pass null; open_day() passes an object to get the running
    // state back as well.
    if (open) {
        open->row = r;
        open->energy_today = s.real(13);
        open->charge_today = s.real(14);
        // A NULL low bound means that the base is not known; put_day() binds a base's two bounds
        // only when it is.
        open->energy_base = {s.real(15), s.real(16), !s.null(15)};
        open->charge_base = {s.real(17), s.real(18), !s.null(17)};
        open->last_ms = s.int64(19);
        open->last_up = s.int64(20) != 0;
    }
    return r;
}

struct Source {
    const char *name;
    // 0 stands for rows without a fixed spacing; history() then leaves the step unrounded.
    int64_t resolution_ms;
    const char *sql;  // t, mean, min, max, last, n for one series and [from, to)
};

// Raw rows hold every series of a sweep: read once for all series asked.
constexpr Source kRaw{"raw", 0, "SELECT t, v FROM raw WHERE t >= ?1 AND t < ?2 ORDER BY t"};
// The coalesce undoes the NULLIF of kPutMinute: a NULL mean, min or max was equal to `last`.
constexpr Source kMinutes{"minutes", kMinuteMs,
                          "SELECT t, coalesce(mean, last), coalesce(min, last), "
                          "coalesce(max, last), last, n FROM minutes WHERE series = ?1 AND t >= ?2 "
                          "AND t < ?3 ORDER BY t"};
constexpr Source kQuarters{"quarters", kQuarterMs,
                           "SELECT t, coalesce(mean, last), coalesce(min, last), "
                           "coalesce(max, last), last, n FROM quarters WHERE series = ?1 AND "
                           "t >= ?2 AND t < ?3 ORDER BY t"};

// At most this many points per series, whatever the step asked.
constexpr int64_t kMaxPoints = 20000;  // a week at one-minute points fits
constexpr int64_t kDefaultPoints = 1000;

// One series' points in buckets of `step`, from rows in time order.
class Buckets {
  public:
    // Keeps a reference to the series, which must therefore stay where it is in memory until the
    // last flush().
    Buckets(HistorySeries &series, int64_t step) : series_(series), step_(step) {}

    // Rows must come in time order, since a new bucket time closes the one before. Until flush()
    // the mean field holds a sum weighted by n: a row with mean 12 and n 10, then one with mean 14
    // and n 30, give 540 / 40 = 13.5.
    void add(int64_t t, double mean, double min, double max, double last, int64_t n)
    {
        const int64_t bucket = floor_to(t, step_);
        if (!have_ || bucket != p_.time_ms) {
            flush();
            // Min and max start from the bucket's first row, so no zero that was never measured
            // gets in.
            p_ = {bucket, 0, min, max, 0};
            weight_ = 0;
            have_ = true;
        }
        p_.mean += mean * static_cast<double>(n);
        weight_ += static_cast<double>(n);
        p_.min = std::min(p_.min, min);
        p_.max = std::max(p_.max, max);
        p_.last = last;
    }

    // add() closes a bucket only when the next one begins, so the caller must flush once more
    // after the last row. Times without rows yield no point, which leaves gaps as gaps.
    void flush()
    {
        if (!have_)
            return;
        p_.mean /= weight_;
        // For a counter the bucket reports its latest reading in all four fields, as an average of
        // a running total says little.
        if (series_.counter)
            p_.mean = p_.min = p_.max = p_.last;
        series_.points.push_back(p_);
        have_ = false;
    }

  private:
    HistorySeries &series_;
    int64_t step_;
    HistoryPoint p_;
    double weight_ = 0;
    bool have_ = false;
};

// The end of the minutes written of these series (INT64_MIN: none).
int64_t minutes_written_to(sqlite3 *db, const std::vector<int64_t> &ids)
{
    Statement last(db, "SELECT max(t) FROM minutes WHERE series = ?1");
    int64_t written = INT64_MIN;
    for (const int64_t id : ids) {
        if (id < 0)
            continue;
        last.bind(1, id);
        // max() over no rows still returns one row, holding NULL, hence the second test.
        if (last.step() == SQLITE_ROW && !last.null(0))
            written = std::max(written, last.int64(0) + kMinuteMs);
        last.reset();
    }
    // The latest end among the series serves for all of them, because a roll-up writes the minutes
    // of every series together. A series that was silent in the last minute does not pull the end
    // back.
    return written;
}

// Roll-up rows (t, mean, min, max, last, n) of each series (id -1: none)
// in [from, to) into its buckets: SQLITE_DONE, or the error that ended them.
int read_rollups(sqlite3 *db, const char *sql, const std::vector<int64_t> &ids, int64_t from,
                 int64_t to, std::vector<Buckets> &buckets)
{
    Statement rows(db, sql);
    if (!rows.ok())
        return sqlite3_errcode(db);
    // Stays SQLITE_DONE when no id is known, so a request for unknown keys alone is answered with
    // empty series and not an error.
    int rc = SQLITE_DONE;
    for (std::size_t i = 0; i < ids.size() && rc == SQLITE_DONE; ++i) {
        if (ids[i] < 0)
            continue;
        rows.bind(1, ids[i]).bind(2, from).bind(3, to);
        while ((rc = rows.step()) == SQLITE_ROW)
            buckets[i].add(rows.int64(0), rows.real(1), rows.real(2), rows.real(3), rows.real(4),
                           rows.int64(5));
        // SQLite refuses to bind a statement that is still running, so it is reset before the next
        // series.
        rows.reset();
    }
    return rc;
}

// The raw rows of [from, to), read once for all series asked.
int read_raw(sqlite3 *db, const std::vector<int64_t> &ids, int64_t from, int64_t to,
             std::vector<Buckets> &buckets)
{
    // Series id -> the series that asked for it.
    std::vector<std::vector<std::size_t>> wanted;
    // The list is indexed by series id and each entry holds positions in `ids`, so a key asked
    // twice gets its points twice. Ids above kMaxPackedSeries are left out because write() packs
    // no values for them.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] < 0 || ids[i] > kMaxPackedSeries)
            continue;
        if (static_cast<std::size_t>(ids[i]) >= wanted.size())
            wanted.resize(static_cast<std::size_t>(ids[i]) + 1);
        wanted[static_cast<std::size_t>(ids[i])].push_back(i);
    }
    Statement rows(db, kRaw.sql);
    if (!rows.ok())
        return sqlite3_errcode(db);
    rows.bind(1, from).bind(2, to);
    int rc = SQLITE_ROW;
    while ((rc = rows.step()) == SQLITE_ROW) {
        const int64_t t = rows.int64(0);
        // A row holds the whole sweep, so values of series not asked are passed over here. A
        // negative id would turn into a huge unsigned number and fail the same test. A single
        // reading is its own mean, min, max and last, with a weight of 1.
        unpack_values(rows.blob(1), [&](int64_t id, double v) {
            if (static_cast<std::size_t>(id) < wanted.size())
                for (const std::size_t i : wanted[static_cast<std::size_t>(id)])
                    buckets[i].add(t, v, v, v, v, 1);
        });
    }
    return rc;
}

}  // namespace

const char *migration_sql(int version)
{
    // Versions count from 1 and the array from 0, so version 2 is kMigrations[1]; a version out of
    // range gives an empty text.
    return version >= 1 && version <= kSchemaVersion ? kMigrations[version - 1] : "";
}

Database::Database() = default;
Database::~Database() { close(); }

void Database::close()
{
    // Waits for a query that is still running on reader_, so its connection is not closed under
    // it.
    std::lock_guard lock(read_mutex_);
    // The statements belong to db_ and are released before it closes.
    insert_raw_ = {};
    insert_series_ = {};
    put_day_ = {};
    put_minute_ = {};
    roll_quarters_ = {};
    series_.clear();
    reader_.close();
    db_.close();
}

// Must run straight after the failing call, before a ROLLBACK or other statement replaces the
// connection's error. It returns false so that callers can return its result directly. corrupt_ is
// set anew each time and tells of the latest failure.
bool Database::fail(const char *what, std::string &reason)
{
    const int code = db_.code();
    corrupt_ = is_corrupt(code);
    reason = std::string(what) + " " + path_ + ": " + db_.error();
    // The low byte is the primary result code; extended codes add detail above it. For example
    // 1032 & 0xff is 8, SQLITE_READONLY.
    if ((code & 0xff) == SQLITE_FULL)
        reason = "the disk holding " + path_ + " is full";
    else if ((code & 0xff) == SQLITE_READONLY)
        reason = path_ + " is read-only: " + db_.error();
    return false;
}

bool Database::open(const std::string &path, const Limits &limits, std::string &reason)
{
    // open_file() can fail at many points with statements or connections already made; closing
    // here leaves nothing half open.
    if (open_file(path, limits, reason))
        return true;
    close();
    return false;
}

// Opens the file for writing; a damaged one (or no database at all) is
// moved aside once and a new one begun.
bool Database::open_healthy(std::string &reason)
{
    // The first round may find damage and move the file away, the second checks the file newly
    // made in its place. Damage in the second round ends the attempt, so this cannot loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string error;
        if (db_.open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                     error) != SQLITE_OK) {
            reason = "cannot open ";
            reason += path_;
            reason += ": ";
            reason += error;
            return false;
        }
        // SQLite may open a file it cannot write read-only and still report success, even when
        // asked for READWRITE, so this has to be asked.
        if (sqlite3_db_readonly(db_.get(), "main") == 1) {
            reason = path_ + " is read-only";
            close();
            return false;
        }
        sqlite3_busy_timeout(db_.get(), 5000);
        // A damaged file shows itself here (or is no database at all).
        Statement check(db_.get(), "PRAGMA quick_check");
        const int rc = check.ok() ? check.step() : db_.code();
        const bool healthy = rc == SQLITE_ROW && check.text(0) == "ok";
        // The statement is released before the connection may be closed below.
        check = {};
        if (healthy)
            break;
        // A corruption code, or a row with text other than "ok", means damage. Another error, such
        // as a lock held too long, says nothing about the contents, so the file then stays where
        // it is.
        if (!is_corrupt(rc) && rc != SQLITE_ROW)
            return fail("cannot read", reason);
        db_.close();
        if (attempt > 0) {
            reason = path_ + " is damaged and a new file could not be begun";
            return false;
        }
        moved_aside_ = move_aside(path_, reason);
        if (moved_aside_.empty())
            return false;
    }
    return true;
}

bool Database::open_file(const std::string &path, const Limits &limits, std::string &reason)
{
    close();
    // The folder of the default place may not exist yet (the unit's
    // StateDirectory= does); a missing one is made, private to the user.
    std::error_code ec;
    // A bare file name has an empty parent and needs no folder. Errors here are not reported,
    // since opening the file then fails and gives the reason.
    const auto folder = std::filesystem::path(path).parent_path();
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    }
    // Set before open_healthy(), which opens path_ and may fill moved_aside_; fail() also names
    // path_ in its messages.
    path_ = path;
    limits_ = limits;
    moved_aside_.clear();
    corrupt_ = false;
    if (!open_healthy(reason))
        return false;
    // A new file has version 0. A higher version than ours must stop here, because
    // create_or_migrate() would find nothing to do and rows would be written to tables of an
    // unknown form.
    const int64_t version = db_.scalar("PRAGMA user_version");
    if (version > kSchemaVersion) {
        reason = path + " has schema version " + std::to_string(version) +
                 ", newer than this quentard's " + std::to_string(kSchemaVersion) +
                 ": run a newer quentard, or move the file away to start a new history";
        close();
        return false;
    }
    // A negative cache_size counts KiB instead of pages. The log is checkpointed after about 256
    // pages, and a log file left larger than 4 MiB is cut back to that.
    char pragmas[160];
    std::snprintf(pragmas, sizeof pragmas,
                  "PRAGMA cache_size=-%d; PRAGMA synchronous=FULL; "
                  "PRAGMA journal_size_limit=4194304; PRAGMA wal_autocheckpoint=256;",
                  std::max(limits.cache_kib, 64));
    // This mode can be turned on simply only before the first table exists, so it comes ahead of
    // the migrations and only for a new file. The incremental vacuum in trim() depends on it.
    if (version == 0 && db_.exec("PRAGMA auto_vacuum=INCREMENTAL") != SQLITE_OK)
        return fail("cannot set up", reason);
    if (db_.exec(pragmas) != SQLITE_OK)
        return fail("cannot set up", reason);
    Statement wal(db_.get(), "PRAGMA journal_mode=WAL");
    if (!wal.ok() || wal.step() != SQLITE_ROW || wal.text(0) != "wal")
        return fail("cannot write ahead in", reason);
    wal = {};
    // Comes before the migrations, since step 2 packs the old rows with an SQL function.
    if (add_pack_function(db_.get()) != SQLITE_OK)
        return fail("cannot set up", reason);
    // The order matters: statements need the tables, and resume_minute() needs the statements and
    // the marks that prepare() sets.
    if (!create_or_migrate(reason) || !prepare(reason) || !resume_minute(reason))
        return false;
    std::string error;
    // The reader is opened last, when the file and its tables exist, as a read-only connection
    // cannot create them. The lock is needed because other threads may already be asking for
    // history.
    std::lock_guard lock(read_mutex_);
    if (reader_.open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, error) != SQLITE_OK) {
        reason = "cannot open " + path + " for reading: " + error;
        return false;
    }
    sqlite3_busy_timeout(reader_.get(), 5000);
    reader_.exec(pragmas);
    return true;
}

bool Database::create_or_migrate(std::string &reason)
{
    for (int64_t v = db_.scalar("PRAGMA user_version"); v < kSchemaVersion; ++v) {
        char bump[48];
        std::snprintf(bump, sizeof bump, "PRAGMA user_version=%d", static_cast<int>(v + 1));
        if (db_.exec("BEGIN IMMEDIATE") != SQLITE_OK)
            return fail("cannot migrate", reason);
        if (db_.exec(kMigrations[v]) != SQLITE_OK || db_.exec(bump) != SQLITE_OK ||
            db_.exec("COMMIT") != SQLITE_OK) {
            fail("cannot migrate", reason);
            db_.exec("ROLLBACK");
            return false;
        }
    }
    return true;
}

bool Database::prepare(std::string &reason)
{
    sqlite3 *db = db_.get();
    insert_raw_ = Statement(db, "INSERT OR REPLACE INTO raw(t, v) VALUES(?1, ?2)");
    insert_series_ =
        Statement(db, "INSERT INTO series(key, unit, counter) VALUES(?1, ?2, ?3) RETURNING id");
    put_day_ = Statement(db, kPutDay);
    put_minute_ = Statement(db, kPutMinute);
    roll_quarters_ = Statement(db, kRollQuarters);
    if (!insert_raw_.ok() || !insert_series_.ok() || !put_day_.ok() || !put_minute_.ok() ||
        !roll_quarters_.ok())
        return fail("cannot prepare statements on", reason);
    Statement all(db, "SELECT id, key FROM series");
    // Loads the known keys, so that series_id() inserts a row only for a key not seen before.
    while (all.step() == SQLITE_ROW)
        series_[all.text(1)] = all.int64(0);
    // Where the roll-ups stand: after the last minute and quarter written,
    // else at the oldest row they come from.
    rollup_ = {};
    // Stands for an empty table, as 0 would be a valid time. A last minute at 600000 puts the mark
    // at 660000. On a new file both marks stay unset until the first sweep reaches roll_up().
    const int64_t none = INT64_MIN;
    if (int64_t t = db_.scalar("SELECT max(t) FROM minutes", none); t != none)
        rollup_.minute_mark = t + kMinuteMs;
    else if (t = db_.scalar("SELECT min(t) FROM raw", none); t != none)
        rollup_.minute_mark = floor_to(t, kMinuteMs);
    if (int64_t t = db_.scalar("SELECT max(t) FROM quarters", none); t != none)
        rollup_.quarter_mark = t + kQuarterMs;
    else if (t = db_.scalar("SELECT min(t) FROM minutes", none); t != none)
        rollup_.quarter_mark = floor_to(t, kQuarterMs);
    return true;
}

// The sweeps written since the last minute: summed up again (and any whole
// minute among them written), as if they had just come.
bool Database::resume_minute(std::string &reason)
{
    if (!rollup_.minute_mark)
        return true;
    // roll_up() may write minutes and quarters during the replay, so the whole of it is one
    // transaction.
    if (db_.exec("BEGIN IMMEDIATE") != SQLITE_OK)
        return fail("cannot read", reason);
    Statement rows(db_.get(), "SELECT t, v FROM raw WHERE t >= ?1 ORDER BY t");
    rows.bind(1, *rollup_.minute_mark);
    bool ok = rows.ok();
    int rc = SQLITE_ROW;
    while (ok && (rc = rows.step()) == SQLITE_ROW) {
        // As in write(), the roll-up comes before the values are added: a sweep that starts a new
        // minute must first close the old one, or it would count towards the wrong minute.
        ok = roll_up(rows.int64(0));
        unpack_values(rows.blob(1), [this](int64_t series, double v) { add_to_minute(series, v); });
    }
    rows = {};
    if (ok && rc == SQLITE_DONE && db_.exec("COMMIT") == SQLITE_OK)
        return true;
    fail("cannot read", reason);
    db_.exec("ROLLBACK");
    return false;
}

std::optional<int64_t> Database::series_id(const Value &value)
{
    // Unit and counter flag are stored when the key first appears; for a key already known they
    // are not looked at again.
    if (const auto it = series_.find(value.key); it != series_.end())
        return it->second;
    insert_series_.bind(1, value.key).bind(2, value.unit).bind(3, int64_t{value.counter});
    std::optional<int64_t> id;
    if (insert_series_.step() == SQLITE_ROW)
        id = insert_series_.int64(0);
    // An INSERT with RETURNING is stepped to its end so that the statement completes before the
    // reset.
    while (insert_series_.step() == SQLITE_ROW) {
    }
    insert_series_.reset();
    if (id)
        series_[value.key] = *id;
    return id;
}

void Database::add_to_minute(int64_t series, double value)
{
    if (series < 0)
        return;
    auto &minute = rollup_.minute;
    // The sums are indexed by series id, so the list grows to the highest id seen; the entries
    // between have n = 0 and are skipped by roll_up().
    if (static_cast<std::size_t>(series) >= minute.size())
        minute.resize(static_cast<std::size_t>(series) + 1);
    Sums &s = minute[static_cast<std::size_t>(series)];
    // The first value of a minute replaces the zeros of an empty entry. Otherwise a minute of
    // readings around 50 would report a minimum of 0.
    s.min = s.n == 0 ? value : std::min(s.min, value);
    s.max = s.n == 0 ? value : std::max(s.max, value);
    s.sum += value;
    s.last = value;
    ++s.n;
}

// Call it with a sweep's time before adding its values. A closed minute waits in memory until its
// quarter ends, so the roll-up tables are written about once in fifteen minutes. On failure the
// marks and sums may be half changed; write() puts back its copy and open() closes everything.
bool Database::roll_up(int64_t time_ms)
{
    Rollup &r = rollup_;
    const int64_t minute = floor_to(time_ms, kMinuteMs);
    if (!r.minute_mark)
        r.minute_mark = minute;
    // Also true when the clock has stepped back: the marks do not move, and the sweep counts
    // towards the minute under way.
    if (minute <= *r.minute_mark)
        return true;
    for (std::size_t id = 0; id < r.minute.size(); ++id) {
        if (r.minute[id].n == 0)
            continue;
        // The minute's time is the old mark, so this must happen before the mark moves on. Series
        // without a value get no row.
        r.closed.push_back({static_cast<int64_t>(id), *r.minute_mark, r.minute[id]});
        r.minute[id] = {};
    }
    if (!r.quarter_mark)
        r.quarter_mark = floor_to(*r.minute_mark, kQuarterMs);
    r.minute_mark = minute;
    const int64_t quarter = floor_to(minute, kQuarterMs);
    // A sweep at 15:00 after one at 14:59 closes minute 14:59 and, as 15:00 is past the quarter
    // mark 14:45, writes the waiting minutes. A sweep at 14:50 would only add to those waiting.
    if (quarter <= *r.quarter_mark)
        return true;
    for (const Closed &c : r.closed) {
        const Sums &s = c.sums;
        put_minute_.bind(1, c.series).bind(2, c.t).bind(3, s.n);
        put_minute_.bind(4, s.sum / static_cast<double>(s.n)).bind(5, s.min).bind(6, s.max);
        put_minute_.bind(7, s.last);
        const int rc = put_minute_.step();
        put_minute_.reset();
        if (rc != SQLITE_DONE)
            return false;
    }
    r.closed.clear();
    // Must follow the minutes, from which the SQL reads. After a pause the range can span several
    // quarters; the statement groups them, and those without minutes get no row.
    roll_quarters_.bind(1, *r.quarter_mark).bind(2, quarter);
    const int rc = roll_quarters_.step();
    roll_quarters_.reset();
    if (rc != SQLITE_DONE)
        return false;
    r.quarter_mark = quarter;
    return true;
}

int64_t Database::unwritten_from() const
{
    // Minutes are closed in time order, so the first is the oldest. With none waiting it is the
    // minute under way, and with no sweeps at all INT64_MAX, which holds nothing back in trim().
    if (!rollup_.closed.empty())
        return rollup_.closed.front().t;
    return rollup_.minute_mark.value_or(INT64_MAX);
}

bool Database::put_day(const DayRow &r, const OpenDay *open)
{
    Statement &s = put_day_;
    s.bind(1, r.start_ms).bind(2, r.end_ms).bind(3, r.date).bind(4, int64_t{r.open});
    s.bind(5, r.energy_kwh).bind(6, r.charge_ah).bind(7, r.pv_voltage_max);
    s.bind(8, r.output_power_max).bind(9, r.battery_voltage_min).bind(10, r.battery_voltage_max);
    s.bind(11, r.absorb_s).bind(12, r.float_s).bind(13, r.down_s);
    // A closed day passes null, as the running state serves only to go on with a day after a
    // restart.
    if (open) {
        s.bind(14, open->energy_today).bind(15, open->charge_today);
        if (open->energy_base.known)
            s.bind(16, open->energy_base.low).bind(17, open->energy_base.high);
        if (open->charge_base.known)
            s.bind(18, open->charge_base.low).bind(19, open->charge_base.high);
        s.bind(20, open->last_ms).bind(21, int64_t{open->last_up});
    }
    const int rc = s.step();
    s.reset();
    return rc == SQLITE_DONE;
}

// Records, closed days and the open day are saved together or not at all. After a false result the
// caller may pass the same records again, as neither the file nor the sums keep a part of them.
bool Database::write(std::span<const Record> records, const std::vector<DayRow> &closed,
                     const std::optional<OpenDay> &open, std::string &reason)
{
    if (!db_) {
        reason = "the history file is not open";
        return false;
    }
    // A ROLLBACK undoes the file but not memory, so the marks and sums are copied first.
    const Rollup before = rollup_;
    bool ok = db_.exec("BEGIN IMMEDIATE") == SQLITE_OK;
    for (std::size_t r = 0; ok && r < records.size(); ++r) {
        const Record &record = records[r];
        ok = roll_up(record.time_ms);
        packed_.clear();
        for (std::size_t i = 0; ok && i < record.values.size(); ++i) {
            const Value &v = record.values[i];
            // A single NaN or infinity would spoil the sum of its whole minute.
            if (!std::isfinite(v.value))
                continue;
            const auto id = series_id(v);
            ok = id.has_value();
            // A value whose id is too high to pack is kept out of the minute as well, so that a
            // replay of the raw rows gives the same sums.
            if (ok && *id <= kMaxPackedSeries) {
                pack_value(packed_, *id, v.value);
                add_to_minute(*id, v.value);
            }
        }
        // A sweep with no usable value leaves no row. The time is the key, so a second sweep at
        // the same millisecond replaces the first one's row.
        if (ok && !packed_.empty()) {
            insert_raw_.bind(1, record.time_ms).bind_blob(2, packed_);
            ok = insert_raw_.step() == SQLITE_DONE;
            insert_raw_.reset();
        }
    }
    for (std::size_t i = 0; ok && i < closed.size(); ++i)
        ok = put_day(closed[i], nullptr);
    if (ok && open)
        ok = put_day(open->row, &*open);
    if (ok && db_.exec("COMMIT") == SQLITE_OK)
        return true;
    // Takes the error text before the ROLLBACK can replace it.
    fail("cannot write to", reason);
    db_.exec("ROLLBACK");
    // What the transaction took back: series it added, the roll-up marks.
    series_.clear();
    // Ids given out in this transaction no longer exist. If they stayed in the map, later values
    // would be stored under ids that SQLite may give to other keys.
    Statement all(db_.get(), "SELECT id, key FROM series");
    while (all.step() == SQLITE_ROW)
        series_[all.text(1)] = all.int64(0);
    rollup_ = before;
    return false;
}

bool Database::empty()
{
    // The inner LIMIT 1 stops at the first row, so the check stays quick however large raw and
    // minutes are.
    return db_.scalar("SELECT (SELECT count(*) FROM (SELECT 1 FROM raw LIMIT 1)) + "
                      "(SELECT count(*) FROM (SELECT 1 FROM minutes LIMIT 1)) + "
                      "(SELECT count(*) FROM days)") == 0;
}

int64_t Database::used_bytes()
{
    // Free pages are left out, so the figure falls as soon as rows are deleted, although the file
    // has not shrunk yet. With 1000 pages of 4096 bytes and 200 of them free it is 3,276,800.
    const int64_t pages = db_.scalar("PRAGMA page_count") - db_.scalar("PRAGMA freelist_count");
    return pages * db_.scalar("PRAGMA page_size");
}

bool Database::trim(int64_t now_ms, std::string &reason)
{
    if (!db_) {
        reason = "the history file is not open";
        return false;
    }
    struct Cut {
        const char *sql;
        int64_t before;
    };
    // Raw rows whose minutes are not written yet stay, whatever the limits.
    const int64_t unwritten = unwritten_from();
    // The raw rows from `unwritten` on are the only stored form of those minutes: resume_minute()
    // rebuilds the sums from them and history() reads them in place of the missing minutes.
    const Cut kept[] = {
        {"DELETE FROM raw WHERE t < ?1", std::min(now_ms - limits_.keep_raw_ms,       unwritten)},
        {"DELETE FROM minutes WHERE series IN (SELECT id FROM series) AND t < ?1",
         now_ms - limits_.keep_minutes_ms },
        {"DELETE FROM quarters WHERE series IN (SELECT id FROM series) AND t < ?1",
         now_ms - limits_.keep_quarters_ms},
    };
    auto run = [this](const char *sql, int64_t before) {
        Statement s(db_.get(), sql);
        s.bind(1, before);
        return s.ok() && s.step() == SQLITE_DONE;
    };
    bool ok = db_.exec("BEGIN IMMEDIATE") == SQLITE_OK;
    for (const Cut &c : kept)
        ok = ok && run(c.sql, c.before);
    if (!ok || db_.exec("COMMIT") != SQLITE_OK) {
        fail("cannot trim", reason);
        db_.exec("ROLLBACK");
        return false;
    }
    // Over the cap: the oldest raw hour, then the oldest minute day, then the
    // oldest quarter month, until the file fits (a bounded number of rounds).
    struct Oldest {
        const char *min_sql;
        const char *delete_sql;
        int64_t chunk_ms;
        int64_t keep_from;  // rows from here on stay
    };
    // The finest data goes first, since the coarser tables still cover that time. The two roll-up
    // tables have no part to protect, hence INT64_MAX.
    const Oldest order[] = {
        {"SELECT min(t) FROM raw",                                              "DELETE FROM raw WHERE t < ?1", 3600'000,    unwritten},
        {"SELECT min(t) FROM minutes WHERE series IN (SELECT id FROM series)",
         "DELETE FROM minutes WHERE series IN (SELECT id FROM series) AND t < ?1",                              kDayMs,
         INT64_MAX                                                                                                                    },
        {"SELECT min(t) FROM quarters WHERE series IN (SELECT id FROM series)",
         "DELETE FROM quarters WHERE series IN (SELECT id FROM series) AND t < ?1",                             30 * kDayMs,
         INT64_MAX                                                                                                                    },
    };
    const int64_t none = INT64_MIN;
    // The size is measured again before each round, so no more is cut than needed, to within one
    // chunk. A cap of 0 turns this off.
    for (int round = 0; limits_.max_bytes > 0 && round < 200 && used_bytes() > limits_.max_bytes;
         ++round) {
        bool cut = false;
        for (const Oldest &o : order) {
            const int64_t oldest = db_.scalar(o.min_sql, none);
            if (oldest == none || oldest >= o.keep_from)
                continue;
            // The min stops the last chunk at the protected rows: with the oldest row at 10:00 and
            // unwritten minutes from 10:40, only the rows before 10:40 go.
            if (!run(o.delete_sql, std::min(oldest + o.chunk_ms, o.keep_from)))
                return fail("cannot trim", reason);
            cut = true;
            // One cut per round, then the size is checked again; a coarser table is reached only
            // when the finer ones have nothing left to give.
            break;
        }
        if (!cut)
            break;
    }
    // Hands the freed pages back to the file system; until then the file keeps its length.
    db_.exec("PRAGMA incremental_vacuum");
    return true;
}

std::optional<OpenDay> Database::open_day()
{
    if (!db_)
        return std::nullopt;
    // Should more than one day be marked open, the latest counts. This reads through db_, so it
    // belongs to the writing thread.
    Statement s(db_.get(), std::string("SELECT ") + kDayColumns +
                               " FROM days WHERE open = 1 ORDER BY start DESC LIMIT 1");
    if (s.step() != SQLITE_ROW)
        return std::nullopt;
    OpenDay d;
    read_day(s, &d);
    return d;
}

bool Database::history(const HistoryRequest &request, int64_t now_ms, HistoryAnswer &answer,
                       std::string &error) const
{
    const int64_t span = request.to_ms - request.from_ms;
    if (span <= 0) {
        error = "`to` must come after `from`";
        return false;
    }
    // With no step asked, a day of 86,400,000 ms gives 86,400 ms. That is over a minute, so
    // minutes are the finest source considered, and the step is then rounded up to 120,000 ms.
    int64_t step = request.step_ms > 0 ? request.step_ms : span / kDefaultPoints;
    // A week asked at 1000 ms is widened to 604,800,000 / 20000 = 30,240 ms. The 1 keeps a very
    // short span from giving a step of 0, by which floor_to() would divide.
    step = std::max({step, span / kMaxPoints, int64_t{1}});
    // The finest source that still holds `from` and is no finer than needed.
    const Source *source = &kQuarters;
    // Both tests must hold: a fine step over a time that the raw rows no longer reach falls
    // through to minutes or quarters, and the step is widened to match.
    if (step < kMinuteMs && request.from_ms >= now_ms - limits_.keep_raw_ms)
        source = &kRaw;
    else if (step < kQuarterMs && request.from_ms >= now_ms - limits_.keep_minutes_ms)
        source = &kMinutes;
    // Whole buckets of the source: a step of 604.8 s over minutes is 660 s.
    if (source->resolution_ms > 0)
        step = (step + source->resolution_ms - 1) / source->resolution_ms * source->resolution_ms;
    answer = {};
    answer.from_ms = request.from_ms;
    answer.to_ms = request.to_ms;
    answer.step_ms = step;
    answer.source = source->name;

    // reader_ has no locking of its own, so queries take turns, and close() cannot take the
    // connection away halfway.
    std::lock_guard lock(read_mutex_);
    if (!reader_) {
        error = "the history file is not open";
        return false;
    }
    struct Known {
        int64_t id;
        std::string unit;
        bool counter;
    };
    std::map<std::string, Known> known;
    Statement all(reader_.get(), "SELECT id, key, unit, counter FROM series ORDER BY id");
    std::vector<std::string> order;
    while (all.step() == SQLITE_ROW) {
        known[all.text(1)] = {all.int64(0), all.text(2), all.int64(3) != 0};
        order.push_back(all.text(1));
    }
    // No keys means all series, in the order in which they were first stored.
    const std::vector<std::string> &keys = request.keys.empty() ? order : request.keys;
    std::vector<int64_t> ids;  // of each series answered, -1 when unknown
    for (const std::string &key : keys) {
        HistorySeries series;
        series.key = key;
        const auto it = known.find(key);
        // An unknown key still gets an entry, without points, so the answer matches the request in
        // number and order. ids, answer.series and buckets share one index from here on.
        ids.push_back(it == known.end() ? -1 : it->second.id);
        if (it != known.end()) {
            series.unit = it->second.unit;
            series.counter = it->second.counter;
        }
        answer.series.push_back(std::move(series));
    }
    std::vector<Buckets> buckets;
    buckets.reserve(ids.size());
    // Each Buckets refers to an element of answer.series, so that vector must not grow after this.
    for (HistorySeries &series : answer.series)
        buckets.emplace_back(series, step);
    // Minutes are written when their quarter closes: those after the last
    // written come from the raw rows, which are kept until then.
    int64_t raw_from = request.to_ms;
    // At 15:07 the minutes may be written up to 14:59; raw_from is then 15:00 and the raw rows
    // supply the rest. With no minutes written, the clamp gives `from` and all comes from raw. For
    // quarters it stays at `to`, so no raw rows are read.
    if (source == &kRaw)
        raw_from = request.from_ms;
    else if (source == &kMinutes)
        raw_from =
            std::clamp(minutes_written_to(reader_.get(), ids), request.from_ms, request.to_ms);
    int rc = SQLITE_DONE;
    // Roll-ups stop where the raw rows begin, so no reading counts twice, and they come first
    // because Buckets needs time order. A bucket across the seam is still right, as each row is
    // weighted by its n.
    if (source != &kRaw)
        rc = read_rollups(reader_.get(), source->sql, ids, request.from_ms,
                          std::min(request.to_ms, raw_from), buckets);
    if (rc == SQLITE_DONE && raw_from < request.to_ms)
        rc = read_raw(reader_.get(), ids, raw_from, request.to_ms, buckets);
    // The answer may already hold points at this stage, so on false it is not to be used.
    if (rc != SQLITE_DONE) {
        error = reader_.error();
        return false;
    }
    for (Buckets &b : buckets)
        b.flush();
    return true;
}

// A day belongs to the range in which it starts, even if it ends after `to_ms`. Rows are appended
// to what the caller's vector already holds.
bool Database::days(int64_t from_ms, int64_t to_ms, std::vector<DayRow> &rows,
                    std::string &error) const
{
    std::lock_guard lock(read_mutex_);
    if (!reader_) {
        error = "the history file is not open";
        return false;
    }
    Statement s(reader_.get(), std::string("SELECT ") + kDayColumns +
                                   " FROM days WHERE start >= ?1 AND start < ?2 ORDER BY start");
    s.bind(1, from_ms).bind(2, to_ms);
    int rc = SQLITE_ROW;
    while ((rc = s.step()) == SQLITE_ROW)
        rows.push_back(read_day(s, nullptr));
    // The loop ends on an error as well as after the last row, and only SQLITE_DONE tells that the
    // list is complete.
    if (rc != SQLITE_DONE) {
        error = reader_.error();
        return false;
    }
    return true;
}

}  // namespace qd::history
