/*
 * Carries sweep points to the server in two stages: the store's listener puts them in an inbox
 * guarded by a mutex, and the writer thread moves them from there to the backlog and posts them in
 * batches. Once that thread runs, the backlog, the batch size and the failure counters are its own
 * and need no lock; the state other threads read has a mutex of its own. run() alternates between
 * waiting for work and sending until the backlog is empty or a write fails, which sets the pause
 * before the next try. stop() unsubscribes first, so that the last try works on a settled inbox,
 * then raises the flag and joins.
 */
#include "influx/writer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/log.h"
#include "base/secret.h"
#include "influx/points.h"

namespace qd::influx {

namespace {

constexpr auto kLastTry = std::chrono::seconds(2);

// Adds no separator: line protocol divides points by newlines, so each payload has to bring its
// own line end.
std::string join(const std::vector<BacklogItem> &items)
{
    std::size_t size = 0;
    for (const BacklogItem &i : items)
        size += i.payload.size();
    std::string body;
    body.reserve(size);
    for (const BacklogItem &i : items)
        body += i.payload;
    return body;
}

int64_t unix_ms(WallClock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Rounds up, so a part of an interval still counts: 3600 s of backlog at one sweep per 7 s gives
// 514.3, hence 515 points. The clamp keeps room for at least one point and holds the value in a
// range the cast can take.
std::size_t backlog_points(const Settings &settings)
{
    const double points = std::ceil(settings.influx_backlog_s / settings.interval_s);
    return static_cast<std::size_t>(std::clamp(points, 1.0, 1e7));
}

// Begins with an empty memory backlog, so backlog_ is not null even before the thread looks for
// one in the history file. Settings and store are kept by reference and must outlive the writer.
Writer::Writer(const Settings &settings, Store &store, HistorySource *history)
    : settings_(settings), store_(store), history_(history), inbox_(std::make_shared<Inbox>()),
      batch_(static_cast<std::size_t>(settings.influx_batch))
{
    capacity_ = backlog_points(settings);
    backlog_ = std::make_unique<MemoryBacklog>(capacity_);
}

Writer::~Writer() { stop(); }

// The steps that can fail come before the subscription and the thread, so after a false return
// stop() finds nothing to undo.
bool Writer::start(std::string &error)
{
    Endpoint e;
    e.url = settings_.influx_url;
    e.database = settings_.influx_database;
    e.retention_policy = settings_.influx_retention_policy;
    e.username = settings_.influx_username;
    e.ca_file = settings_.influx_ca_file;
    e.timeout_s = settings_.influx_timeout_s;
    if (!read_secret({settings_.influx_password_file, settings_.influx_password_credential,
                      "influx.password_file", "influx.password_credential"},
                     e.secret, error))
        return false;
    sender_ = std::make_unique<Sender>(std::move(e));
    if (!sender_->start(error))
        return false;
    // Runs on the poll thread: one point per sweep, handed over at once.
    std::weak_ptr<Inbox> weak = inbox_;
    // Name and capacity are copied into the listener and `this` is not captured, so a late call
    // touches nothing of a Writer already destroyed.
    listener_ =
        store_.subscribe([weak, name = settings_.name, capacity = capacity_](const Snapshot &s) {
            const auto in = weak.lock();
            if (!in)
                return;
            std::lock_guard lock(in->mu);
            if (s->counters.sweeps == in->last_sweep)
                return;  // the same sweep again (its Up event), or no sweep
            // Noted before the point is built, so a sweep that yields no point is not tried again
            // at its next snapshot.
            in->last_sweep = s->counters.sweeps;
            std::string point = sweep_point(*s, name);
            if (point.empty())
                return;
            const int64_t time_ms = unix_ms(s->started);
            // The thread may be inside a write for up to the timeout; what
            // comes meanwhile waits here within the backlog's bound.
            if (in->points.size() >= capacity) {
                in->points.pop_front();
                ++in->dropped;
            }
            in->points.emplace_back(time_ms, std::move(point));
            in->wake.notify_all();
        });
    thread_ = std::thread([this] { run(); });
    log_info("influx: writing each sweep to %s, database %s (backlog up to %zu sweeps)",
             settings_.influx_url.c_str(), settings_.influx_database.c_str(), capacity_);
    return true;
}

// May be called again, as the destructor does: with the listener gone and the thread joined, both
// tests fail and nothing happens.
void Writer::stop()
{
    if (listener_ != 0) {
        store_.unsubscribe(listener_);
        listener_ = 0;
    }
    if (!thread_.joinable())
        return;
    {
        std::unique_lock lock(inbox_->mu);
        inbox_->stopping = true;
        inbox_->wake.notify_all();
        // The last try has its time; then a transfer under way is cut short.
        if (!inbox_->wake.wait_for(lock, kLastTry, [this] { return inbox_->finished; }))
            cancel_ = true;
    }
    thread_.join();
}

void Writer::take_incoming()
{
    std::deque<std::pair<int64_t, std::string>> points;
    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(inbox_->mu);
        // The swap keeps the lock short: the poll thread does not have to wait while the pushes
        // below run.
        points.swap(inbox_->points);
        dropped = std::exchange(inbox_->dropped, 0);
    }
    for (const auto &[time_ms, point] : points) {
        // Counted before the push, because the size reads the same afterwards: with a capacity of
        // 3 and 3 points held, two arrivals add 2 to `dropped` and leave 3.
        if (backlog_->size() >= capacity_)
            ++dropped;  // the push drops the oldest
        if (!backlog_->push(time_ms, point)) {
            to_memory("keep");
            // The backlog is a new one in memory by now; the point that failed is pushed again so
            // that the change does not lose it.
            backlog_->push(time_ms, point);
        }
    }
    // Tested before the sum below is updated, so the warning comes once per outage; a written
    // batch sets dropped_ back to 0.
    if (dropped > 0 && dropped_ == 0)
        log_warning("influx: the backlog is full (%zu sweeps): the oldest sweeps are dropped "
                    "until the server takes points again",
                    capacity_);
    dropped_ += dropped;
    show([dropped](OutletState &s) { s.dropped_points += dropped; });
}

// For the writer thread only, as it reads the backlog without a lock. `change` runs with state_mu_
// held and must not call state() or show().
template <typename F> void Writer::show(F change)
{
    const std::size_t waiting = backlog_->size();
    std::lock_guard lock(state_mu_);
    state_.backlog_points = waiting;
    change(state_);
}

OutletState Writer::state() const
{
    std::lock_guard lock(state_mu_);
    return state_;
}

// The new backlog starts empty and takes over no points, so loops that run while backlog_->size()
// is above 0 end after this.
void Writer::to_memory(const char *what)
{
    log_warning("influx: the history file cannot %s the backlog; it is held in memory from now "
                "on (what the file holds is sent after the next start)",
                what);
    backlog_ = std::make_unique<MemoryBacklog>(capacity_);
}

void Writer::sent(const std::vector<BacklogItem> &items, std::size_t count)
{
    // Removes by the id of the last item meant: a count of 3 pops through items[2]. Were a backlog
    // that cannot remove kept, the next send_batch() would get the same items again.
    if (count > 0 && !backlog_->pop_through(items[count - 1].id))
        to_memory("remove points from");
}

// True means the caller may go on with the next batch, not that points were written: refused and
// oversized batches return true as well.
bool Writer::send_batch()
{
    const std::vector<BacklogItem> points = backlog_->front(batch_);
    if (points.empty()) {
        // Without the change the size would stay above 0 and the loops in run() would spin without
        // sending anything.
        if (backlog_->size() > 0)
            to_memory("read");  // it counts points it cannot give
        return true;
    }
    const Outcome o = sender_->post(join(points), cancel_);
    switch (o.kind) {
    case Outcome::Kind::Written:
        sent(points, points.size());
        show([n = points.size()](OutletState &s) {
            s.ok = true;
            s.sent_points += n;
        });
        if (failures_ > 0 && dropped_ > 0)
            log_info("influx: writing again after %d failed attempts; %llu sweeps dropped",
                     failures_, static_cast<unsigned long long>(dropped_));
        else if (failures_ > 0)
            log_info("influx: writing again after %d failed attempts; nothing lost", failures_);
        if (refused_ > 0)
            log_info("influx: the server takes points again after refusing %llu batches",
                     static_cast<unsigned long long>(refused_));
        // Cleared only after the log lines above have used the counts. A pause of 0 makes the next
        // failure start again from the shortest one.
        refused_ = 0;
        failures_ = 0;
        dropped_ = 0;
        pause_s_ = 0;
        return true;
    case Outcome::Kind::Refused:
        // Sending these again would be refused again: they go, the rest stay.
        sent(points, points.size());
        show([&](OutletState &s) {
            s.ok = false;
            s.dropped_points += points.size();
            s.last_error = o.reason;
        });
        if (refused_++ == 0)
            log_error("influx: the server refused %zu points (%s); they are dropped, and so are "
                      "the next it refuses",
                      points.size(), o.reason.c_str());
        else
            log_debug("influx: %zu more points refused (%s)", points.size(), o.reason.c_str());
        return true;
    case Outcome::Kind::TooLarge:
        if (points.size() > 1) {
            // Nothing is removed; the same points go out again in smaller batches. Half of what
            // was sent counts, not half of batch_: 30 points refused under a limit of 1000 give 15
            // at once, then 7, 3 and 1. The limit is not raised again.
            batch_ = std::max<std::size_t>(points.size() / 2, 1);
            log_warning("influx: the server refuses a batch of %zu points as too large; sending "
                        "%zu at a time",
                        points.size(), batch_);
            return true;
        }
        // A single point cannot be split, and left at the front it would hold up those behind it.
        sent(points, 1);
        show([&](OutletState &s) {
            s.ok = false;
            s.dropped_points += 1;
            s.last_error = o.reason;
        });
        log_error("influx: the server refuses a single point as too large (%s); it is dropped",
                  o.reason.c_str());
        return true;
    case Outcome::Kind::Retry:
        break;
    }
    failed(o);
    return false;
}

void Writer::failed(const Outcome &o)
{
    ++failures_;
    show([&](OutletState &s) {
        s.ok = false;
        ++s.failed_writes;
        s.last_error = o.reason;
    });
    // With a minimum of 5 s and a maximum of 60 s, failures in a row give pauses of 5, 10, 20, 40,
    // 60 and 60 s.
    pause_s_ = pause_s_ == 0 ? settings_.influx_retry_min_s
                             : std::min(pause_s_ * 2, settings_.influx_retry_max_s);
    if (failures_ == 1)
        log_warning("influx: write to %s failed (%s); the sweeps wait in the backlog (%zu now, "
                    "up to %zu) and the write is tried again",
                    settings_.influx_url.c_str(), o.reason.c_str(), backlog_->size(), capacity_);
    else
        log_debug("influx: write failed again (%s), next try in %.1f s", o.reason.c_str(),
                  pause_s_);
}

// Returns true only when the time has come and a point waits in the inbox or the backlog. The
// tests are made with the inbox locked, so a notification cannot slip in between a test and the
// wait that follows it.
bool Writer::wait_for_work(SteadyClock::time_point next_try)
{
    std::unique_lock lock(inbox_->mu);
    for (;;) {
        if (inbox_->stopping)
            return false;
        const bool due = SteadyClock::now() >= next_try;
        if (!inbox_->points.empty()) {
            if (due)
                return true;
            // During a pause new points only join the backlog.
            lock.unlock();
            // Called unlocked because it takes the same mutex. The loop then tests everything
            // afresh, as a stop or another sweep may have come meanwhile.
            take_incoming();
            lock.lock();
        } else if (backlog_->size() == 0) {
            // Nothing to send, so there is no deadline: the listener or stop() wakes the thread.
            inbox_->wake.wait(lock);
        } else if (due) {
            return true;
        } else {
            inbox_->wake.wait_until(lock, next_try);
        }
    }
}

bool Writer::stopping()
{
    std::lock_guard lock(inbox_->mu);
    return inbox_->stopping;
}

// Has to run before the first take_incoming(): the memory backlog it replaces is still empty then,
// so no point is lost.
void Writer::open_backlog()
{
    if (history_ == nullptr)
        return;
    std::unique_ptr<Backlog> file = history_->backlog("influx", capacity_);
    if (!file) {
        log_warning("influx: the history file cannot hold the backlog; it is held in memory "
                    "(lost at a stop)");
        return;
    }
    backlog_ = std::move(file);
    if (backlog_->size() > 0)
        log_info("influx: %zu sweeps from before the start wait in the history file's backlog",
                 backlog_->size());
}

void Writer::run()
{
    open_backlog();
    // Due at once, so points left in the file from an earlier run go out without waiting for a new
    // sweep.
    auto next_try = SteadyClock::now();
    while (wait_for_work(next_try)) {
        take_incoming();
        // Everything waiting goes out, batch after batch, until a write fails.
        while (backlog_->size() > 0 && !stopping()) {
            if (!send_batch()) {
                // failed() has just set pause_s_. After a success next_try stays in the past, so
                // new points are sent as soon as they arrive.
                next_try = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                    std::chrono::duration<double>(pause_s_));
                break;
            }
        }
    }
    // Stopping: one last try for what waits, cut short after kLastTry.
    take_incoming();
    // Ignores any pause still running, and the first failed write ends it. cancel_ is tested
    // between batches too, so no new transfer starts once stop() has given up waiting.
    while (backlog_->size() > 0 && !cancel_ && send_batch()) {
    }
    if (backlog_->size() > 0)
        log_warning("influx: %zu sweeps not written when stopping", backlog_->size());
    std::lock_guard lock(inbox_->mu);
    inbox_->finished = true;
    inbox_->wake.notify_all();
}

}  // namespace qd::influx
