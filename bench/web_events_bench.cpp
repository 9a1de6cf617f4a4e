// The live page's event stream under load, in one process: the simulator,
// quentard's poll loop, store, live page and HTTP listener, and N pages
// (plain loopback sockets reading /api/v1/events).
//
// Measures, per sweep:
//  - latency: from the end of the sweep (its start plus its duration, as the
//    poll loop records them in the snapshot) to the moment each page's socket
//    delivered the event, on the same clock;
//  - the sweep's own duration, with no page connected and with N connected,
//    in alternating rounds, so that the cost of the pages to the poll loop
//    shows as the ratio of the two medians.
//
//   web_events_bench [--pages N] [--rounds R] [--sweeps S] [--interval SECONDS] [--quick]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/config.h"
#include "http/page/live_page.h"
#include "http/routes.h"
#include "http/server.h"
#include "poll/poller.h"
#include "quentar_sim.h"
#include "store/store.h"

namespace {

using WallClock = std::chrono::system_clock;
using Clock = std::chrono::steady_clock;

// The defaults of a full run; `interval` is the poll interval in seconds.
struct Options {
    int pages = 100;
    int rounds = 6;   // rounds of (no pages, N pages)
    int sweeps = 25;  // sweeps measured per round and phase
    double interval = 0.2;
};

// Seconds since the system clock's epoch, the scale on which the events give a sweep's start, so
// the two can be subtracted.
double seconds(WallClock::time_point t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Sorts its own copy, leaving the caller's order alone. An even count gives the upper of the two
// middle values: for 1, 2, 3, 4 it returns 3. Empty input gives 0.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// `p` runs from 0 to 1 and the rank is rounded down: 0.99 over 200 values is 0.99 * 199 = 197.01,
// so index 197. With `p` at 1.0 it returns the maximum.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[at];
}

// Returns a blocking socket with the request already sent, which the caller must close, or -1 with
// nothing left open.
int connect_page(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const char request[] = "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Accept: text/event-stream\r\n\r\n";
    // The array's size includes the terminating NUL, which must not go on the wire.
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof request - 1)) {
        close(fd);
        return -1;
    }
    return fd;
}

// N pages read on one thread. Bytes are stamped when they arrive and parsed
// afterwards, so that parsing one page's event does not delay the stamp of
// the next.
class Pages {
  public:
    // Connects every page before starting the thread, because run builds its poll list from pages_
    // once and relies on the indexes matching from then on. A failed connection is left out, so
    // the caller has to compare connected() with the count it asked for.
    Pages(int port, int count)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = connect_page(port);
            if (fd >= 0)
                pages_.push_back({fd, {}});
        }
        thread_ = std::thread([this] { run(); });
    }
    // The thread must have ended before the sockets close, or it could poll a number already
    // reused. The join may wait for one poll timeout.
    ~Pages()
    {
        stop_ = true;
        thread_.join();
        for (const Page &p : pages_)
            close(p.fd);
    }
    // Needs no lock: pages_ does not change size after the constructor. A page whose stream ended
    // later is still counted.
    std::size_t connected() const { return pages_.size(); }
    // Latencies (seconds) of the events of sweeps ending after `after`.
    std::vector<double> latencies(double after)
    {
        // The reader thread may be adding arrivals while the main thread collects them.
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<double> out;
        for (const auto &[end, arrivals] : arrivals_)
            if (end > after)
                for (const double a : arrivals)
                    out.push_back(a - end);
        return out;
    }
    std::size_t events()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const auto &entry : arrivals_)
            n += entry.second.size();
        return n;
    }

  private:
    // `pending` keeps the bytes after the last complete event until the rest arrives.
    struct Page {
        int fd;
        std::string pending;
    };

    // Cuts complete events, each ended by an empty line, off the front of `pending` and files
    // their arrival time. One read may hold several events, which then share a stamp, or only part
    // of one, which stays for the next call: "A\n\nB" handles A and leaves B.
    void take(Page &page, double arrived)
    {
        std::size_t end = 0;
        while ((end = page.pending.find("\n\n")) != std::string::npos) {
            const std::string event = page.pending.substr(0, end);
            page.pending.erase(0, end + 2);
            const std::size_t data = event.find("data: ");
            // The HTTP head ends in "\r\n\r\n", which contains no "\n\n", so it stays attached to
            // the first event. Searching for the field names instead of expecting them at the
            // start copes with that.
            if (event.find("event: status") == std::string::npos || data == std::string::npos)
                continue;
            // The 6 skips "data: ", and the last argument turns exceptions off, so bad JSON comes
            // back as a discarded value.
            const auto doc = nlohmann::json::parse(event.substr(data + 6), nullptr, false);
            if (doc.is_discarded() || !doc.contains("sweep") ||
                !doc["sweep"]["started"].is_number())
                continue;
            // Pages that receive the same two numbers compute the same double, so their arrivals
            // gather under one key of the map.
            const double sweep_end = doc["sweep"]["started"].get<double>() +
                                     doc["sweep"]["duration_seconds"].get<double>();
            // Held only for the insertion; parsing is done outside the lock.
            const std::lock_guard<std::mutex> lock(mutex_);
            arrivals_[sweep_end].push_back(arrived);
        }
    }

    // The body of the reader thread: waits for any page to have data, stamps the moment, then
    // reads and parses each ready page in turn.
    void run()
    {
        std::vector<pollfd> fds;
        // fds[i] and pages_[i] are the same page throughout; the loop below depends on it.
        for (const Page &p : pages_)
            fds.push_back({p.fd, POLLIN, 0});
        std::vector<char> buf(1 << 16);
        while (!stop_) {
            // The 50 ms timeout bounds how long the destructor waits for stop_ to be noticed.
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            // One stamp serves all the pages this poll found ready, taken before any is read, so
            // work on the first does not add to the latency of the last.
            const double arrived = seconds(WallClock::now());
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0)
                    continue;
                const ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
                if (n <= 0) {
                    // poll skips negative descriptors, so a finished page keeps its index without
                    // being reported again. pages_ still holds the real number for the destructor
                    // to close.
                    fds[i].fd = -1;
                    continue;
                }
                pages_[i].pending.append(buf.data(), static_cast<std::size_t>(n));
                take(pages_[i], arrived);
            }
        }
    }

    std::vector<Page> pages_;
    std::mutex mutex_;
    std::map<double, std::vector<double>> arrivals_;  // sweep end -> arrival times
    // Atomic because the owner sets it while the reader thread tests it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sweep durations as the poll loop records them, from the store.
class Sweeps {
  public:
    // Only completed sweeps with the controller up are recorded; other snapshots would distort the
    // medians and the counts that wait_sweeps relies on.
    explicit Sweeps(qd::Store &store) : store_(store)
    {
        id_ = store_.subscribe([this](const qd::Snapshot &s) {
            if (s->event != qd::SweepEvent::Sweep || !s->up)
                return;
            const std::lock_guard<std::mutex> lock(mutex_);
            durations_.push_back(s->duration_s);
        });
    }
    // The callback holds `this`, so it is removed before the mutex and the vector are destroyed.
    ~Sweeps() { store_.unsubscribe(id_); }
    std::size_t count()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return durations_.size();
    }
    // `first` is an earlier count(). The vector only grows, so that index stays valid, and the
    // result may hold more sweeps than were waited for.
    std::vector<double> since(std::size_t first)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return {durations_.begin() + static_cast<std::ptrdiff_t>(first), durations_.end()};
    }

  private:
    qd::Store &store_;
    int id_ = 0;
    std::mutex mutex_;
    std::vector<double> durations_;
};

// `target` is a total since the subscription, not a number of further sweeps, so callers add to a
// count() taken before. The time allowed is the target's worth of intervals plus 30 s: 28 sweeps
// at 0.2 s get 35.6 s. Returns false when it runs out.
bool wait_sweeps(Sweeps &sweeps, std::size_t target, double interval)
{
    const auto deadline =
        Clock::now() + std::chrono::duration<double>(interval * static_cast<double>(target) + 30);
    while (sweeps.count() < target) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Options apply from left to right. --quick replaces the whole set, so flags before it are lost
// and flags after it still take effect.
Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps `i` past the value it consumes; a flag at the end of the line gets an empty
        // string, which atoi and atof turn into 0.
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--pages")
            o.pages = std::atoi(next().c_str());
        else if (a == "--rounds")
            o.rounds = std::atoi(next().c_str());
        else if (a == "--sweeps")
            o.sweeps = std::atoi(next().c_str());
        else if (a == "--interval")
            o.interval = std::atof(next().c_str());
        else if (a == "--quick")
            o = {.pages = 20, .rounds = 1, .sweeps = 4, .interval = 0.1};
        else {
            std::fprintf(stderr, "web_events_bench: unknown option %s\n", a.c_str());
            std::exit(2);
        }
    }
    return o;
}

// Brings up simulator, poller, page and server, then alternates rounds without and with pages.
// Returns 0 only if at least the expected number of events arrived.
int run(const Options &o)
{
    qsim::Options sim_options;
    sim_options.max_events = 1000;
    qsim::Simulator sim(sim_options);
    if (!sim.start()) {
        std::fprintf(stderr, "web_events_bench: the simulator cannot listen\n");
        return 1;
    }
    // The settings are passed as command line options, so the interval has to be text.
    char interval[32];
    std::snprintf(interval, sizeof interval, "%g", o.interval);
    const auto loaded = qd::load_settings("",
                                          {
    },
                                          {{"--controller-host", "127.0.0.1"},
                                           {"--controller-port", std::to_string(sim.port())},
                                           {"--poll-interval", interval},
                                           {"--http-port", "0"},
                                           {"--log-level", "error"}});
    if (const auto *error = std::get_if<qd::ConfigError>(&loaded)) {
        std::fprintf(stderr, "web_events_bench: %s\n", error->message.c_str());
        return 1;
    }
    // Refers into `loaded`, which lives until the function returns.
    const qd::Settings &settings = std::get<qd::Settings>(loaded);
    // Declared before everything that refers to it, so it is destroyed after them, on the early
    // returns too.
    qd::Store store;
    qd::Poller poller(settings, store);
    qd::LivePage page(store, {settings.name, settings.controller_host, settings.controller_port});
    std::vector<qd::Route> routes = page.routes();
    for (qd::Route &route : qd::make_routes({settings, store, "bench"}))
        routes.push_back(std::move(route));
    qd::HttpServer http(std::move(routes));
    std::string error;
    if (!http.start("127.0.0.1", 0, error)) {
        std::fprintf(stderr, "web_events_bench: %s\n", error.c_str());
        return 1;
    }
    // Subscribed before the poller starts, so that the first sweep is counted.
    Sweeps sweeps(store);
    poller.start();
    // Lets three sweeps pass before anything is measured, which also shows that the controller
    // answers.
    if (!wait_sweeps(sweeps, 3, o.interval)) {
        std::fprintf(stderr, "web_events_bench: no sweep\n");
        return 1;
    }

    // These pool the values of all rounds; alternating the two phases spreads slow drift of the
    // machine over both.
    std::vector<double> alone;
    std::vector<double> watched;
    std::vector<double> latency;
    std::size_t events = 0;
    std::size_t expected = 0;
    for (int round = 0; round < o.rounds; ++round) {
        std::size_t first = sweeps.count();
        if (!wait_sweeps(sweeps, first + static_cast<std::size_t>(o.sweeps), o.interval))
            return 1;
        for (const double d : sweeps.since(first))
            alone.push_back(d);

        // Lives for one round: its destructor closes the sockets at the end of the loop body, so
        // the next round starts with no page connected.
        Pages pages(http.port(), o.pages);
        if (pages.connected() != static_cast<std::size_t>(o.pages)) {
            std::fprintf(stderr, "web_events_bench: only %zu pages connected\n", pages.connected());
            return 1;
        }
        // The first sweep with the pages on may have begun before they came.
        wait_sweeps(sweeps, sweeps.count() + 1, o.interval);
        // The starting point of the phase in two forms: a time to select latencies, and below it a
        // count to select durations.
        const double after = seconds(WallClock::now());
        first = sweeps.count();
        if (!wait_sweeps(sweeps, first + static_cast<std::size_t>(o.sweeps), o.interval))
            return 1;
        const std::vector<double> during = sweeps.since(first);
        for (const double d : during)
            watched.push_back(d);
        // The last event may still be on its way.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::vector<double> l = pages.latencies(after);
        latency.insert(latency.end(), l.begin(), l.end());
        events += l.size();
        // One event per page for each sweep: 25 sweeps with 100 pages make 2500.
        expected += during.size() * static_cast<std::size_t>(o.pages);
    }
    page.shutdown();
    http.stop();
    poller.stop(std::chrono::seconds(5));

    // Above 1 means sweeps took longer with pages connected: 3.15 ms against 3.00 ms gives 1.05.
    const double ratio = median(watched) / median(alone);
    std::printf("pages: %d, poll interval %g s, %zu sweeps alone, %zu with the pages\n", o.pages,
                o.interval, alone.size(), watched.size());
    std::printf("sweep duration, median: %.3f ms alone, %.3f ms with %d pages: ratio %.3f "
                "(target 1.05)\n",
                median(alone) * 1e3, median(watched) * 1e3, o.pages, ratio);
    std::printf("event latency after the sweep's end over %zu events (of %zu): median %.2f ms, "
                "p99 %.2f ms, max %.2f ms (target 100 ms)\n",
                events, expected, median(latency) * 1e3, percentile(latency, 0.99) * 1e3,
                percentile(latency, 1.0) * 1e3);
    // Every page must have had every event, in time; the timings themselves
    // are for the README, not checked here.
    if (events < expected) {
        std::fprintf(stderr, "web_events_bench: events went missing\n");
        return 1;
    }
    return 0;
}

}  // namespace

// The function try block turns an exception from option parsing or the run into exit status 1; an
// unknown option has already exited with 2.
int main(int argc, char **argv)
try {
    return run(parse(argc, argv));
} catch (const std::exception &e) {
    std::fprintf(stderr, "web_events_bench: %s\n", e.what());
    return 1;
} catch (...) {
    return 1;
}
