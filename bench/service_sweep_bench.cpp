// quentard's sweep against the same reads made by hand through the exports,
// on one in-process simulator: the sweep may take at most 1.05 times as long.
//   service_sweep_bench [--quick]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/config.h"
#include "poll/plan.h"
#include "poll/poller.h"
#include "quentar_sim.h"
#include "quentardll.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The reads of one steady sweep (identity texts are read once per connection).
std::vector<qd::ReadSpec> steady_reads(const qd::Settings &settings)
{
    std::vector<qd::ReadSpec> reads;
    for (const qd::ReadSpec &s : qd::build_plan(settings))
        if (s.group != qd::Group::Identity)
            reads.push_back(s);
    return reads;
}

// Each read as a host would make it: the call, then the unit, raw value and name.
double by_hand(const std::vector<qd::ReadSpec> &reads)
{
    const auto start = Clock::now();
    for (const qd::ReadSpec &s : reads) {
        const char *text =
            s.block != 0 ? GetQFieldByBlock(s.block, s.item) : GetFormatedQuentarFldVal(s.item);
        volatile std::size_t sink = std::strlen(text) + std::strlen(GetLastQFieldSufx()) +
                                    static_cast<std::size_t>(GetLastQrawDat());
        (void)sink;
        (void)GetLastQFieldName();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 20 : 800;
    qsim::Options options;
    options.lifetime = std::chrono::minutes(5);
    qsim::Simulator sim(options);
    if (!sim.start())
        return 1;

    qd::Settings settings;
    settings.controller_host = "127.0.0.1";
    settings.controller_port = sim.port();
    settings.blocks = {"identity", "status", "settings"};
    settings.settings_every = 1;  // every sweep reads all three blocks
    settings.interval_s = 0;      // back to back, as the reads by hand
    settings.name = "bench";
    const std::vector<qd::ReadSpec> reads = steady_reads(settings);

    // Interleaved: a batch by hand, then a batch of service sweeps.
    std::vector<double> hand, service;
    qd::Store store;
    std::mutex mu;
    std::condition_variable cv;
    int sweeps = 0;
    store.subscribe([&](const qd::Snapshot &s) {
        if (s->event != qd::SweepEvent::Sweep || s->counters.sweeps < 2)
            return;  // the first sweep also reads the identity texts
        std::lock_guard<std::mutex> lock(mu);
        service.push_back(s->duration_s);
        ++sweeps;
        cv.notify_all();
    });
    const int batches = quick ? 2 : 16;
    std::vector<double> ratios;  // per pair of batches: drift between batches cancels
    for (int b = 0; b < batches; ++b) {
        if (ConnectToQuentar("127.0.0.1", sim.port()) <= 0)
            return 1;
        std::vector<double> batch_hand;
        batch_hand.reserve(static_cast<std::size_t>(rounds / batches));
        for (int i = 0; i < rounds / batches; ++i)
            batch_hand.push_back(by_hand(reads));
        hand.insert(hand.end(), batch_hand.begin(), batch_hand.end());
        DisconnectQuentar();
        std::size_t first = 0;
        {
            std::lock_guard<std::mutex> lock(mu);
            first = service.size();
        }
        qd::Poller poller(settings, store);
        poller.start();
        {
            std::unique_lock<std::mutex> lock(mu);
            const int target = sweeps + rounds / batches;
            cv.wait_for(lock, std::chrono::seconds(60), [&] { return sweeps >= target; });
        }
        poller.stop(std::chrono::seconds(15));
        std::lock_guard<std::mutex> lock(mu);
        const std::vector<double> batch_service(service.begin() + static_cast<long>(first),
                                                service.end());
        if (median(batch_hand) > 0)
            ratios.push_back(median(batch_service) / median(batch_hand));
    }
    const double h = median(hand), s = median(service);
    std::printf("sweep of %zu reads: by hand %.1f us, quentard %.1f us, ratio %.3f (target 1.05)\n",
                reads.size(), h * 1e6, s * 1e6, median(ratios));
    return 0;
}
