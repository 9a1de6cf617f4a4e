#include "poll/poller.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/log.h"
#include "poll/controller.h"

namespace qd {

using SteadyClock = std::chrono::steady_clock;

namespace {

// The controller as jobs see it: the library through qd::controller.
class LibraryDevice final : public Device {
  public:
    Read read_field(int field) override
    {
        const controller::Read r = controller::read_field(field);
        return {r.ok, r.raw};
    }
    WriteResult write_register(int field_or_register, const std::string &decimal) override
    {
        return controller::write_register(field_or_register, decimal);
    }
    WriteResult save_settings() override { return controller::save_settings(); }
    WriteResult send_password(const std::string &decimal) override
    {
        return controller::send_password(decimal);
    }
};

}  // namespace

struct Poller::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
    bool sweep_requested = false;
    bool finished = false;
    std::condition_variable done;
};

Poller::Poller(const Settings &settings, Store &store)
    : settings_(settings), store_(store), plan_(build_plan(settings)),
      shared_(std::make_shared<Shared>())
{
    working_.interval_s = settings.interval_s;
    working_.settings_every = settings.settings_every;
    working_.down_reason = "not connected yet";
    for (const ReadSpec &planned : plan_) {
        Reading r;
        r.entry = planned.entry;
        r.si_unit = std::string(planned.entry->unit);
        r.key = planned.key;
        r.group = planned.group;
        r.block = planned.block;
        r.item = planned.item;
        working_.readings.push_back(std::move(r));
    }
    pause_ = std::chrono::duration<double>(settings.reconnect_min_s);
}

Poller::~Poller()
{
    if (thread_.joinable())
        stop(std::chrono::seconds(15));
}

void Poller::start()
{
    publish(SweepEvent::Start);
    thread_ = std::thread([this] { run(); });
}

bool Poller::stop(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
    shared_->wake.notify_all();
    const bool ended = shared_->done.wait_for(lock, limit, [this] { return shared_->finished; });
    lock.unlock();
    if (thread_.joinable()) {
        if (ended)
            thread_.join();
        else
            thread_.detach();
    }
    return ended;
}

bool Poller::post(Job job)
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->jobs.size() >= kMaxJobs)
        return false;
    shared_->jobs.push_back(std::move(job));
    shared_->wake.notify_all();
    return true;
}

void Poller::sweep_now()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->sweep_requested = true;
    shared_->wake.notify_all();
}

void Poller::on_alive(std::function<void()> alive, std::chrono::milliseconds every)
{
    alive_ = std::move(alive);
    alive_every_ = std::max(every, std::chrono::milliseconds(10));
}

// Called before every read and at every wake; passes it on once per
// `alive_every_` (half the watchdog period), so that a sweep of many reads
// sends one ping, not one a read. The tenth of slack keeps a wake that comes
// a little early from skipping its ping.
void Poller::alive()
{
    if (!alive_)
        return;
    const auto now = SteadyClock::now();
    if (now - alive_last_ < alive_every_ * 9 / 10)
        return;
    alive_last_ = now;
    alive_();
}

// Runs queued jobs until none is left or `until` has come (a job begun
// before then runs to its end), with the watchdog fed after each.
void Poller::run_jobs(bool connected, SteadyClock::time_point until)
{
    while (SteadyClock::now() < until) {
        Job job;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            if (shared_->jobs.empty())
                return;
            job = std::move(shared_->jobs.front());
            shared_->jobs.pop_front();
        }
        LibraryDevice device;
        job(device, connected);
        alive();
    }
}

// Sleeps until `when`, a stop, a job or a sweep request, waking for the
// watchdog on the way.
void Poller::wait_until(SteadyClock::time_point when)
{
    std::unique_lock<std::mutex> lock(shared_->mutex);
    for (;;) {
        if (shared_->stopping || !shared_->jobs.empty() || shared_->sweep_requested)
            return;
        const auto now = SteadyClock::now();
        if (now >= when)
            return;
        shared_->wake.wait_until(lock, std::min(when, now + alive_every_));
        lock.unlock();
        alive();
        lock.lock();
    }
}

// A snapshot is immutable once published, but one that every reader has let
// go of is the poll thread's again: the next publication copies the working
// sweep into it, reusing its strings' storage, so that a steady sweep
// allocates (and the last reader frees) nothing.
void Poller::publish(SweepEvent event)
{
    working_.event = event;
    ++working_.generation;
    std::shared_ptr<Sweep> slot;
    for (const std::shared_ptr<Sweep> &spare : spares_)
        if (spare.use_count() == 1) {
            // Pairs with the release of the last reader's reference: what it
            // read of the snapshot happened before the copy below.
            std::atomic_thread_fence(std::memory_order_acquire);
            slot = spare;
            break;
        }
    if (slot) {
        *slot = working_;
    } else {
        slot = std::make_shared<Sweep>(working_);
        if (spares_.size() < kSpares)
            spares_.push_back(slot);
    }
    store_.publish(std::move(slot));
}

bool Poller::connect_once()
{
    if (!first_connect_)
        ++working_.counters.reconnects;
    first_connect_ = false;
    std::string error;
    const std::string ip = controller::resolve_ipv4(settings_.controller_host, error);
    controller::Connection c;
    if (ip.empty()) {
        c.reason = Reason::Resolve;
        c.error = error;
    } else {
        c = controller::connect(ip, settings_.controller_port);
    }
    if (!c.ok) {
        const bool changed = working_.up || working_.down_reason != c.error;
        working_.up = false;
        working_.down_reason = c.error;
        if (changed)
            log_warning("controller %s:%d not reachable: %s", settings_.controller_host.c_str(),
                        settings_.controller_port, c.error.c_str());
        publish(SweepEvent::Down);
        return false;
    }
    ++working_.counters.connects;
    working_.identity = Identity{};
    working_.identity.device_type = c.device_type;
    connected_ = true;
    sweep_index_ = 0;
    log_info("connected to %s:%d, device type %d", settings_.controller_host.c_str(),
             settings_.controller_port, c.device_type);
    return true;
}

// One read into its reading; false when the connection is gone or stalled
// (`failure` then says how).
bool Poller::read_one(Reading &reading, Sweep &sweep, Tally &tally)
{
    const controller::Read read = reading.block == 0
                                      ? controller::read_field(reading.item)
                                      : controller::read_block_item(reading.block, reading.item);
    ++sweep.counters.reads;
    reading.tried_at = WallClock::now();
    reading.ok = read.ok;
    if (read.ok) {
        if (interpret(reading, read)) {
            reading.read_at = reading.tried_at;
            reading.ever = true;
            ++tally.good;
            return true;
        }
        // Read, but not a value the controller can have: unavailable.
        reading.ok = false;
        reading.ever = false;
        ++tally.failed;
        ++sweep.counters.read_errors[static_cast<std::size_t>(Reason::Implausible)];
        log_debug("read of %s: %s", reading.key.c_str(), reading.error.c_str());
        return true;
    }
    ++tally.failed;
    ++sweep.counters.read_errors[static_cast<std::size_t>(read.reason)];
    reading.error = controller::failure_text(read);
    tally.last_failure = reading.error;
    log_debug("read of %s failed (%s): %s", reading.key.c_str(),
              kReasonNames[static_cast<std::size_t>(read.reason)], reading.error.c_str());
    return !controller::connection_lost(read);
}

bool due(Group group, uint64_t index, int settings_every, bool first)
{
    switch (group) {
    case Group::Identity:
        return first;
    case Group::Settings:
        return index % static_cast<uint64_t>(settings_every) == 0;
    case Group::Status:
    case Group::Field:
    default:
        return true;
    }
}

void Poller::sweep()
{
    const bool first = sweep_index_ == 0;
    const bool full = std::exchange(full_sweep_, false) && !first;
    const auto start = SteadyClock::now();
    // Jobs between its reads take at most half an interval, so that the
    // sweep ends (and the next one starts) on time however many wait.
    const auto jobs_until = start + std::chrono::duration_cast<SteadyClock::duration>(
                                        std::chrono::duration<double>(settings_.interval_s / 2));
    working_.started = WallClock::now();
    bool lost = false;
    bool any = false;
    Tally tally;
    for (Reading &reading : working_.readings) {
        if (!full && !due(reading.group, sweep_index_, settings_.settings_every, first))
            continue;
        any = true;
        run_jobs(true, jobs_until);
        alive();
        if (!read_one(reading, working_, tally)) {
            lost = true;
            break;
        }
    }
    // A sweep with nothing due (only the settings block polled, between two
    // of its turns) still asks the controller once, so that a controller
    // gone is noticed within an interval.
    if (!any && !working_.readings.empty()) {
        run_jobs(true, jobs_until);
        lost = !read_one(working_.readings.front(), working_, tally);
    }
    ++sweep_index_;
    ++working_.counters.sweeps;
    working_.duration_s = std::chrono::duration<double>(SteadyClock::now() - start).count();
    if (first)
        fill_identity(working_.identity, working_.readings);
    if (lost) {
        controller::disconnect();
        connected_ = false;
        working_.up = false;
        working_.down_reason = tally.last_failure;
        log_warning("controller %s:%d: %s", settings_.controller_host.c_str(),
                    settings_.controller_port, tally.last_failure.c_str());
        publish(SweepEvent::Down);
        return;
    }
    if (tally.good == 0 && tally.failed > 0) {
        // It answers, but gives nothing: not up, and no success. The
        // connection stays; the next sweep asks again.
        const std::string reason =
            "every read failed: " +
            (tally.last_failure.empty() ? "implausible values" : tally.last_failure);
        if (working_.up || working_.down_reason != reason)
            log_warning("controller %s:%d: %s", settings_.controller_host.c_str(),
                        settings_.controller_port, reason.c_str());
        working_.up = false;
        working_.down_reason = reason;
        publish(SweepEvent::Down);
        return;
    }
    const bool was_up = working_.up;
    working_.up = true;
    working_.down_reason.clear();
    // A sweep with a refused or implausible read is up, but no success.
    if (tally.failed == 0)
        working_.last_success = WallClock::now();
    working_.identity.known = true;
    if (!was_up)
        publish(SweepEvent::Up);
    publish(SweepEvent::Sweep);
}

void Poller::run()
{
    const auto interval = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(settings_.interval_s));
    const auto pause_max = std::chrono::duration<double>(settings_.reconnect_max_s);
    auto next_sweep = SteadyClock::now();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            if (shared_->stopping)
                break;
        }
        alive();
        // Connected, jobs run until the next sweep is due; not connected,
        // each is refused at once.
        run_jobs(connected_, connected_ ? next_sweep : SteadyClock::time_point::max());
        if (!connected_) {
            {
                std::lock_guard<std::mutex> lock(shared_->mutex);
                shared_->sweep_requested = false;  // nothing to sweep; the next connect sweeps
            }
            if (connect_once()) {
                pause_ = std::chrono::duration<double>(settings_.reconnect_min_s);
                next_sweep = SteadyClock::now();
            } else {
                wait_until(SteadyClock::now() +
                           std::chrono::duration_cast<SteadyClock::duration>(pause_));
                pause_ = std::min(pause_ * 2, pause_max);
                continue;
            }
        }
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            if (shared_->sweep_requested) {
                shared_->sweep_requested = false;
                full_sweep_ = true;
                next_sweep = SteadyClock::now();
            }
        }
        if (SteadyClock::now() >= next_sweep) {
            sweep();
            next_sweep = std::max(next_sweep + interval, SteadyClock::now());
            if (!connected_) {
                wait_until(SteadyClock::now() +
                           std::chrono::duration_cast<SteadyClock::duration>(pause_));
                pause_ = std::min(pause_ * 2, pause_max);
            }
            continue;
        }
        wait_until(next_sweep);
    }
    if (connected_)
        controller::disconnect();
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->finished = true;
    shared_->done.notify_all();
}

}  // namespace qd
