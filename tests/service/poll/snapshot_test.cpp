// The snapshots the poll loop publishes: one a reader holds stays as it was
// published however many sweeps follow, while those nobody holds any more
// are taken again for later sweeps instead of new ones.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/config.h"
#include "poll/poller.h"
#include "quentar_sim.h"
#include "store/store.h"

namespace {

using namespace std::chrono_literals;

// Holds its own copy of what a reading said. The defaulted comparison covers tried_at too, so a
// snapshot rewritten with the same value but a newer attempt time still counts as changed.
struct Seen {
    std::string key;
    std::string text;
    int32_t raw = 0;
    qd::WallClock::time_point tried_at;
    bool operator==(const Seen &) const = default;
};

std::vector<Seen> contents(const qd::Sweep &s)
{
    std::vector<Seen> out;
    for (const qd::Reading &r : s.readings)
        out.push_back({r.key, r.text, r.raw, r.tried_at});
    return out;
}

template <class Check> bool eventually(Check check, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (check())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last check after the deadline, for a condition that came true during the final sleep.
    return check();
}

TEST(Snapshots, AHeldOneStaysAsPublishedAndTheOthersAreTakenAgain)
{
    qsim::Options options;
    options.lifetime = std::chrono::minutes(2);
    qsim::Simulator sim(options);
    ASSERT_TRUE(sim.start());

    qd::Settings settings;
    settings.controller_host = "127.0.0.1";
    settings.controller_port = sim.port();
    // At 0.02 s a sweep, the 40 sweeps awaited below need at least about 0.8 s, well inside their
    // 30 s limit.
    settings.interval_s = 0.02;
    settings.blocks = {"status"};
    qd::Store store;
    std::mutex mutex;
    // Plain pointers, compared and never followed: storing the Snapshot handles would hold each
    // one and so prevent the reuse under test.
    std::set<const qd::Sweep *> addresses;  // of every snapshot published
    store.subscribe([&](const qd::Snapshot &s) {
        const std::lock_guard<std::mutex> lock(mutex);
        addresses.insert(s.get());
    });
    // Declared after the store, the mutex and the set, so it is destroyed before them, also when
    // an ASSERT returns early.
    qd::Poller poller(settings, store);
    poller.start();
    ASSERT_TRUE(eventually([&] { return store.latest()->up; }, 20s));

    // Keeping this handle to the end of the test is what makes the snapshot a held one.
    const qd::Snapshot held = store.latest();
    const uint64_t generation = held->generation;
    const std::vector<Seen> before = contents(*held);
    ASSERT_FALSE(before.empty());
    sim.set(4115, 251);  // the battery at 25.1 V: later sweeps read other texts
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // Forgets the earlier publications, among them that of the held snapshot itself, whose
        // address would otherwise fail the count check below.
        addresses.clear();
    }
    ASSERT_TRUE(eventually([&] { return store.latest()->generation >= generation + 40; }, 30s));
    poller.stop(15s);

    EXPECT_EQ(held->generation, generation);
    EXPECT_TRUE(contents(*held) == before) << "a snapshot held by a reader was written into";
    const qd::Reading *battery = store.latest()->find("battery_voltage");
    ASSERT_NE(battery, nullptr);
    EXPECT_EQ(battery->raw, 251);
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(addresses.count(held.get())) << "the held snapshot was published again";
    EXPECT_LE(addresses.size(), 6U) << "40 sweeps, nobody else holding one: a few snapshots reused";
}

}  // namespace
