/*
 * Carries sweeps from the store to the history file without making the store wait for the disk.
 * The subscription only queues a snapshot; the thread in run() pops it, take() turns it into a
 * record and a day sample, and commit() writes what has gathered and trims the file now and then.
 * The gathered rows, the day counter and the due times are used by that thread alone and need no
 * lock. mutex_ guards the queue and its flags, open_mutex_ the opening and closing, and
 * status_mutex_ the status that other threads read.
 */
#include "history/recorder.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace qd::history {

namespace {

// Snapshots waiting for a slow disk beyond this are dropped, oldest first.
constexpr std::size_t kMaxQueued = 256;
constexpr int64_t kRetryMs = 60'000;
constexpr int64_t kTrimEveryMs = 15 * kMinuteMs;

int64_t unix_ms(WallClock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t sweep_end_ms(const Sweep &sweep)
{
    return unix_ms(sweep.started) + static_cast<int64_t>(sweep.duration_s * 1000);
}

// A value read in this sweep that the history keeps: a number or a state of
// anything but the settings block and the identity texts.
bool kept(const Sweep &sweep, const Reading &r)
{
    // The entry is tested first because the later tests read through it. Comparing read_at with
    // the sweep's start keeps out a reading left from an earlier sweep, which would otherwise be
    // recorded again as new.
    return r.entry && r.ok && r.read_at >= sweep.started && r.group != Group::Settings &&
           r.entry->kind != qmodel::Kind::info &&
           (r.numeric || (r.entry->kind == qmodel::Kind::state_set && !r.state.empty()));
}

// Empty rather than 0 when the value was not read: DayCounter would take a 0 for a counter that
// fell back, and close the day.
std::optional<double> number(const Sweep &sweep, const char *key)
{
    const Reading *r = sweep.find(key);
    if (r && kept(sweep, *r) && r->numeric)
        return r->value;
    return std::nullopt;
}

}  // namespace

std::string default_path(const Settings &settings)
{
    if (!settings.history_path.empty())
        return settings.history_path;
    // systemd may list several folders, separated by colons: the first.
    if (const char *state = std::getenv("STATE_DIRECTORY"); state != nullptr && *state != '\0') {
        const std::string first(state, std::strcspn(state, ":"));
        return first + "/history.db";
    }
    std::string base;
    // Only absolute paths count; a relative or empty XDG_STATE_HOME falls through to HOME, and
    // then to the working directory.
    if (const char *xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/')
        base = xdg;
    else if (const char *home = std::getenv("HOME"); home != nullptr && *home == '/')
        base = std::string(home) + "/.local/state";
    else
        base = ".";
    return base + "/quentar/" + settings.name + "/history.db";
}

// For example, a 10 s interval and a 60 s longest reconnect pause give a max_gap_ms of 80,000, the
// larger of 3 * 10 and 60 + 2 * 10 seconds.
Options options_from(const Settings &settings)
{
    Options o;
    o.path = default_path(settings);
    // Fractions of a day work too: 0.5 gives 43,200,000 ms.
    auto days = [](double d) { return static_cast<int64_t>(d * static_cast<double>(kDayMs)); };
    o.limits.keep_raw_ms = days(settings.history_keep_raw_days);
    o.limits.keep_minutes_ms = days(settings.history_keep_minutes_days);
    o.limits.keep_quarters_ms = days(settings.history_keep_quarters_days);
    o.limits.max_bytes = static_cast<int64_t>(settings.history_max_bytes);
    // A sweep missed now and then, or the pauses between reconnects, still
    // count; a longer gap is the service's own absence.
    o.max_gap_ms =
        static_cast<int64_t>(1000 * std::max(3 * settings.interval_s,
                                             settings.reconnect_max_s + 2 * settings.interval_s));
    o.commit_every_ms = static_cast<int64_t>(1000 * settings.history_commit_every_s);
    return o;
}

Record record_of(const Sweep &sweep)
{
    Record rec;
    rec.time_ms = sweep_end_ms(sweep);
    for (const Reading &r : sweep.readings) {
        if (!kept(sweep, r))
            continue;
        Value v;
        v.key = r.key;
        v.counter = r.entry->kind == qmodel::Kind::counter;
        if (r.numeric) {
            v.unit = r.si_unit;
            v.value = r.value;
        } else {
            // A state is kept as the device's code of it.
            const auto &states = r.entry->states;
            const auto it = std::find_if(states.begin(), states.end(),
                                         [&](const qmodel::State &s) { return s.key == r.state; });
            // A state key the entry does not list has no code to store, so the reading is left
            // out.
            if (it == states.end())
                continue;
            v.value = it->code;
        }
        rec.values.push_back(std::move(v));
    }
    return rec;
}

DaySample day_sample_of(const Sweep &sweep)
{
    DaySample s;
    // Events other than a sweep are dated by the clock as they are taken, which lets DayCounter
    // measure the time between them as down time.
    s.time_ms = sweep.event == SweepEvent::Sweep ? sweep_end_ms(sweep) : unix_ms(WallClock::now());
    s.up = sweep.up;
    s.energy_today = number(sweep, "energy_today");
    s.charge_today = number(sweep, "charge_today");
    s.energy_lifetime = number(sweep, "energy_lifetime");
    s.charge_lifetime = number(sweep, "charge_lifetime");
    s.pv_voltage = number(sweep, "pv_voltage");
    s.output_power = number(sweep, "output_power");
    s.battery_voltage = number(sweep, "battery_voltage");
    if (const Reading *r = sweep.find("charge_stage"); r && kept(sweep, *r))
        s.stage = r->state;
    return s;
}

// days_ must read options_, not the parameter, which has been moved from by then. This relies on
// options_ being declared before days_.
Recorder::Recorder(Options options) : options_(std::move(options)), days_(options_.max_gap_ms)
{
    status_.enabled = true;
    status_.path = options_.path;
    status_.reason = "not opened yet";
}

Recorder::~Recorder() { stop(); }

// Call it once, and keep the store alive until stop(), which unsubscribes through the pointer kept
// here.
void Recorder::start(Store &store)
{
    store_ = &store;
    thread_ = std::thread([this] { run(); });
    subscription_ = store.subscribe([this](const Snapshot &snapshot) {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kMaxQueued)
            queue_.pop_front();
        queue_.push_back(snapshot);
        wake_.notify_one();
    });
}

// The order matters: unsubscribe, let the thread write what is left, and close the file only after
// the join, since the thread's last commit still needs it. The destructor calls this again after
// an explicit stop().
void Recorder::stop()
{
    if (store_) {
        store_->unsubscribe(subscription_);
        store_ = nullptr;
    }
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(open_mutex_);
    db_.close();
}

bool Recorder::drain(int timeout_ms)
{
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [this] { return queue_.empty() && !busy_; });
}

void Recorder::run()
{
    ensure_open(unix_ms(WallClock::now()));
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto woken = [this] { return stop_ || !queue_.empty(); };
        // With nothing gathered there is no deadline, so the thread sleeps until a snapshot or a
        // stop. Otherwise it wakes by commit_at_ms_ at the latest, so gathered sweeps are written
        // even if no further one arrives.
        if (records_.empty() && closed_.empty())
            wake_.wait(lock, woken);
        else if (!wake_.wait_until(lock,
                                   WallClock::time_point(std::chrono::milliseconds(commit_at_ms_)),
                                   woken)) {
            lock.unlock();
            commit(unix_ms(WallClock::now()));
            lock.lock();
            continue;
        }
        // What is queued at a stop is still written: it is at most a few sweeps.
        if (queue_.empty()) {
            // Awake with an empty queue means stop_ is set; what was gathered is committed now,
            // ahead of its due time.
            lock.unlock();
            commit(unix_ms(WallClock::now()));
            return;
        }
        const Snapshot snapshot = queue_.front();
        queue_.pop_front();
        // Set under the same lock as the pop, so drain() cannot see an empty queue and miss the
        // snapshot still in hand.
        busy_ = true;
        lock.unlock();
        take(*snapshot);
        lock.lock();
        busy_ = false;
        if (queue_.empty())
            idle_.notify_all();
    }
}

bool Recorder::ensure_open(int64_t now_ms)
{
    if (db_.is_open())
        return true;
    if (now_ms < retry_at_ms_)
        return false;
    // Set before the attempt, so a failed open holds off the next one for a full kRetryMs.
    retry_at_ms_ = now_ms + kRetryMs;
    std::string reason;
    std::unique_lock lock(open_mutex_);
    const bool opened = db_.open(options_.path, options_.limits, reason);
    // Set after a failure as well, so that backlog() stops waiting once the outcome is known.
    tried_ = true;
    first_try_.notify_all();
    lock.unlock();
    if (!opened) {
        set_status(false, reason);
        return false;
    }
    if (!db_.moved_aside().empty())
        log_warning("history: %s was damaged; moved it to %s and began a new file",
                    options_.path.c_str(), db_.moved_aside().c_str());
    // Must come before the first sample is added, or a day already under way would begin anew. The
    // trim time of 0 makes the next successful commit trim.
    days_.resume(db_.open_day());
    trim_at_ms_ = 0;
    set_status(true, "");
    return true;
}

void Recorder::take(const Sweep &sweep)
{
    if (sweep.event == SweepEvent::Start)
        return;
    const int64_t now_ms = unix_ms(WallClock::now());
    // While the file cannot be opened, sweeps are dropped here and do not reach the day counter
    // either.
    if (!ensure_open(now_ms))
        return;
    // The first item of a batch sets its due time. With commit_every_ms at 0 that is now, so the
    // check at the end commits this very sweep; with 60,000, sweeps gather for a minute.
    if (records_.empty() && closed_.empty())
        commit_at_ms_ = now_ms + options_.commit_every_ms;
    if (sweep.event == SweepEvent::Sweep) {
        records_.push_back(record_of(sweep));
        // A sweep without kept values makes no record, but its day sample below still counts.
        if (records_.back().values.empty())
            records_.pop_back();
    }
    for (DayRow &row : days_.add(day_sample_of(sweep)))
        closed_.push_back(std::move(row));
    if (now_ms >= commit_at_ms_)
        commit(now_ms);
}

void Recorder::commit(int64_t now_ms)
{
    // Reached, for instance, at a stop when the file never opened. Returning early keeps the
    // reason that ensure_open() put in the status.
    if (!db_.is_open()) {
        records_.clear();
        closed_.clear();
        return;
    }
    std::string reason;
    bool ok = db_.write(records_, closed_, days_.open(), reason);
    // Cleared whether or not the write succeeded: a failed batch is not tried again, so it cannot
    // pile up in memory.
    records_.clear();
    closed_.clear();
    if (ok && now_ms >= trim_at_ms_) {
        trim_at_ms_ = now_ms + kTrimEveryMs;
        ok = db_.trim(now_ms, reason);
    }
    if (!ok && db_.corrupt()) {
        // Damaged under way: the next sweep opens it again, which moves it aside.
        std::lock_guard lock(open_mutex_);
        db_.close();
        retry_at_ms_ = 0;
    }
    set_status(ok, reason);
}

// Logs only when the state or the reason changes, so the same failure repeated each minute gives
// one line.
void Recorder::set_status(bool ok, const std::string &reason)
{
    std::lock_guard lock(status_mutex_);
    if (ok && !status_.ok)
        log_info("history: writing to %s", options_.path.c_str());
    else if (!ok && (status_.ok || reason != status_.reason))
        log_warning("history off: %s; live values go on, and the file is tried again each "
                    "minute (mend the file, the disk or history.path)",
                    reason.c_str());
    status_.ok = ok;
    status_.reason = ok ? "" : reason;
}

HistoryStatus Recorder::status() const
{
    std::lock_guard lock(status_mutex_);
    return status_;
}

bool Recorder::history(const HistoryRequest &request, HistoryAnswer &answer,
                       std::string &error) const
{
    return db_.history(request, unix_ms(WallClock::now()), answer, error);
}

bool Recorder::days(int64_t from_ms, int64_t to_ms, std::vector<DayRow> &rows,
                    std::string &error) const
{
    return db_.days(from_ms, to_ms, rows, error);
}

std::unique_ptr<Backlog> Recorder::backlog(const std::string &outlet, std::size_t max_items)
{
    // The first open may still run (it checks the whole file): wait for it.
    std::unique_lock lock(open_mutex_);
    // Returns at once when the first try is over, and gives up after 30 seconds. The lock stays
    // held through the call below, so the writer cannot open or close the file meanwhile.
    first_try_.wait_for(lock, std::chrono::seconds(30), [this] { return tried_; });
    return db_.backlog(outlet, max_items);
}

}  // namespace qd::history
