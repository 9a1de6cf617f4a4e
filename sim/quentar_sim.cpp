// The Simulator: the device, the fault queue and the log behind one lock,
// served by a Server on a thread of its own. The server frames requests and
// sends replies; for each request the device builds the correct reply and
// the fault at the front of the queue may replace, delay, cut or alter it.
#include "quentar_sim.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "device.h"
#include "faults.h"
#include "server.h"

namespace qsim {
namespace {

using mbap::be16;

// The request as the log shows it, before any fault has touched it. The
// request is whole (mbap::frame_request) but its body may be short.
Event describe(const uint8_t *req, std::size_t len, int connection, Clock::time_point t)
{
    // A complete frame has at least 8 bytes, so the unit and function code need no length check.
    // Later fields are read only when len reaches them and otherwise stay 0 or empty.
    Event ev;
    ev.kind = Event::Kind::Request;
    ev.connection = connection;
    ev.time = t;
    ev.unit = req[6];
    ev.function = req[7];
    if (len >= 10)
        ev.address = be16(req + 8);
    if (ev.function == 6) {
        ev.quantity = 1;
        if (len >= 12)
            ev.values.push_back(be16(req + 10));
        return ev;
    }
    if (len >= 12)
        ev.quantity = be16(req + 10);
    if (ev.function == 16 && len >= 13) {
        // The smallest of the quantity, the byte count and the bytes present decides, which keeps
        // the loop inside the request: quantity 10, byte count 8 and len 17 give min(10, 4, 2) = 2
        // values.
        const std::size_t n =
            std::min({std::size_t{ev.quantity}, std::size_t{req[12]} / 2, (len - 13) / 2});
        for (std::size_t i = 0; i < n; ++i)
            ev.values.push_back(be16(req + 13 + 2 * i));
    }
    return ev;
}

void check_register(int reg)
{
    if (reg < 1 || reg > Device::kRegisters)
        throw std::out_of_range("register number outside 1-65536");
}

}  // namespace

// The state behind the public class. Calling threads and the server thread meet at mu: the hooks
// change the device, queue and log under it, collect events in a local list, and deliver them once
// it is released.
struct Simulator::Impl {
    Options opt;

    mutable std::mutex mu;  // guards everything below up to the thread state
    Device device;
    FaultQueue faults;
    std::deque<Event> log;
    int open_connections = 0;
    int next_connection = 1;
    Clock::time_point made = Clock::now();  // time 0 of live_registers

    // Thread state, touched by start()/stop() and the server thread only.
    std::unique_ptr<Server> server;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> serving{false};
    std::atomic<int> port{0};

    explicit Impl(Options o)
        : opt(std::move(o)), device(opt.device_type, opt.strict_bands, opt.password)
    {
    }

    // ---- the log ---------------------------------------------------------

    void append_locked(Event ev, std::vector<Event> &notify)
    {
        // The caller holds mu. The callback's copy must be made before the move below empties ev;
        // with no callback set the list stays empty and notify() calls nothing.
        if (opt.on_event)
            notify.push_back(ev);
        log.push_back(std::move(ev));
        // A max_events of 0 means no limit.
        while (opt.max_events > 0 && log.size() > opt.max_events)
            log.pop_front();
    }

    // Outside the lock: the callback may call back into the simulator.
    void notify(const std::vector<Event> &events) const
    {
        for (const Event &ev : events)
            opt.on_event(ev);
    }

    int opened()
    {
        std::vector<Event> pending;
        int id = 0;
        {
            std::lock_guard lock(mu);
            // Ids only count up, across restarts too, so an id in the log names one connection for
            // the life of the simulator.
            id = next_connection++;
            ++open_connections;
            Event ev;
            ev.kind = Event::Kind::Opened;
            ev.connection = id;
            ev.time = Clock::now();
            append_locked(std::move(ev), pending);
        }
        notify(pending);
        return id;
    }

    void closed(int id)
    {
        std::vector<Event> pending;
        {
            std::lock_guard lock(mu);
            --open_connections;
            Event ev;
            ev.kind = Event::Kind::Closed;
            ev.connection = id;
            ev.time = Clock::now();
            append_locked(std::move(ev), pending);
        }
        notify(pending);
    }

    void request(int id, const uint8_t *req, std::size_t len, Clock::time_point now, Plan &plan)
    {
        std::vector<Event> pending;
        {
            std::lock_guard lock(mu);
            // Logged first, so the entry shows the request as received even when a fault then
            // suppresses the reply.
            append_locked(describe(req, len, id, now), pending);
            // Only function 3 refreshes the registers, with mu held. The mutex is not recursive,
            // so a live_registers callback that called set() or get() would block on its own
            // thread.
            if (opt.live_registers && req[7] == 3)
                for (const auto &[reg, value] : opt.live_registers(now - made))
                    device.set(reg, value);
            const std::optional<Fault> fault = faults.take(req[7]);
            // A fault that replaces the reply keeps the request from the device altogether, so a
            // refused write stores nothing. Otherwise the device builds its normal reply first and
            // the fault, if there is one, alters that.
            if (!fault || !replace_reply(*fault, req, plan)) {
                device.reply(req, len, plan.reply);
                if (fault)
                    bend_reply(*fault, now, plan);
            }
        }
        notify(pending);
    }

    // ---- the server thread -------------------------------------------------

    bool start()
    {
        if (serving.load())
            return true;
        // A server that reached its deadline leaves a finished thread that is still joinable;
        // assigning a new std::thread over it would call std::terminate.
        join();
        ServerLimits limits{opt.idle_timeout, opt.max_connections, opt.max_unsent_bytes};
        ServerHooks hooks{
            [this] { return opened(); },
            [this](int id) { closed(id); },
            [this](int id, const uint8_t *req, std::size_t len, Clock::time_point now, Plan &plan) {
                request(id, req, len, now, plan);
            },
        };
        // Held locally until listen() succeeds, so a failed start leaves the previous server, its
        // counters and the port as they were.
        auto next = std::make_unique<Server>(limits, std::move(hooks));
        if (!next->listen(opt.address, opt.port))
            return false;
        server = std::move(next);
        port = server->port();
        // A lifetime far beyond any run must not overflow the clock.
        const auto cap = std::chrono::hours(24 * 365 * 10);
        const Clock::time_point deadline =
            Clock::now() + std::min<Clock::duration>(opt.lifetime, cap);
        stopping = false;
        // Set before the thread exists: set afterwards, it could overwrite the false of a run that
        // ended at once, and running() would stay true.
        serving = true;
        thread = std::thread([this, deadline] {
            server->run(deadline, stopping);
            serving = false;
        });
        return true;
    }

    void join()
    {
        if (thread.joinable())
            thread.join();
    }

    void stop()
    {
        // The flag goes up before the wake-up, so that the loop finds it set when poll() returns
        // instead of going back to sleep.
        stopping = true;
        if (server)
            server->wake();
        // Called from an event callback, this is the server thread itself, which can't join
        // itself. The loop ends after the callback returns, and a later start() or stop() from
        // another thread does the join.
        if (thread.joinable() && thread.get_id() == std::this_thread::get_id())
            return;
        join();
    }
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Destroying Impl with a joinable thread would call std::terminate, so the thread is joined first.
Simulator::~Simulator() { stop(); }

bool Simulator::start() { return impl_->start(); }
void Simulator::stop() { impl_->stop(); }
// Stays 0 until a start has succeeded, and keeps its value after stop().
int Simulator::port() const { return impl_->port.load(); }
bool Simulator::running() const { return impl_->serving.load(); }

void Simulator::set(int reg, uint16_t value)
{
    check_register(reg);
    std::lock_guard lock(impl_->mu);
    impl_->device.set(reg, value);
}

void Simulator::set(int reg, std::initializer_list<uint16_t> values)
{
    check_register(reg);
    // Checking both ends first means a list that doesn't fit stores nothing: three values from
    // 65535 would end at 65537, so the call throws before the first write.
    check_register(reg + static_cast<int>(values.size()) - 1);
    std::lock_guard lock(impl_->mu);
    int r = reg;
    for (const uint16_t v : values)
        impl_->device.set(r++, v);
}

uint16_t Simulator::get(int reg) const
{
    check_register(reg);
    std::lock_guard lock(impl_->mu);
    return impl_->device.get(reg);
}

void Simulator::load_default_image(int device_type)
{
    std::lock_guard lock(impl_->mu);
    impl_->device.load_image(device_type);
}

void Simulator::push_fault(Fault fault)
{
    std::lock_guard lock(impl_->mu);
    impl_->faults.push(fault);
}

void Simulator::clear_faults()
{
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
}

std::vector<Event> Simulator::events() const
{
    std::lock_guard lock(impl_->mu);
    // Copied under the lock, so the caller can walk the result while the server thread goes on
    // logging.
    return {impl_->log.begin(), impl_->log.end()};
}

std::vector<Event> Simulator::requests() const
{
    std::lock_guard lock(impl_->mu);
    std::vector<Event> out;
    for (const Event &ev : impl_->log)
        if (ev.kind == Event::Kind::Request)
            out.push_back(ev);
    return out;
}

void Simulator::clear_events()
{
    std::lock_guard lock(impl_->mu);
    // Only the log is emptied; the connection numbering and the count of open connections go on.
    impl_->log.clear();
}

int Simulator::open_connections() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->open_connections;
}

int Simulator::unsent_replies() const
{
    // There is no server before the first successful start, hence the 0. A stopped server is kept
    // until the next start, so its counters can still be read.
    const Server *s = impl_->server.get();
    return s ? s->counters().frames.load() : 0;
}

std::size_t Simulator::unsent_bytes() const
{
    const Server *s = impl_->server.get();
    return s ? s->counters().bytes.load() : 0;
}

std::size_t Simulator::peak_unsent_bytes() const
{
    const Server *s = impl_->server.get();
    return s ? s->counters().peak_bytes.load() : 0;
}

int Simulator::eeprom_saves() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->device.eeprom_saves();
}

bool Simulator::unlocked() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->device.unlocked();
}

std::vector<int> Simulator::cleared_logs() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->device.cleared_logs();
}

}  // namespace qsim
