// Availability as Home Assistant sees it: "online" only while both the
// service and the controller are up, "offline" from the broker's last will
// when the service dies or freezes, from the service itself when the
// controller stops answering or the service is stopped; and the way back
// after the broker restarts, with the current state rather than a backlog.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "bridged.h"
#include "emulator.h"

namespace {

using namespace mqtttest;
using namespace std::chrono_literals;

const std::string kAvailability = std::string(kBase) + "availability";

class Availability : public Bridged {
  protected:
    // The availability payloads received so far, in order.
    static std::vector<std::string> sequence(const Peer &p)
    {
        std::vector<std::string> out;
        for (const Message &m : p.messages())
            if (m.topic == kAvailability)
                out.push_back(m.payload);
        return out;
    }
};

TEST_F(Availability, FollowsTheControllerWithoutFlapping)
{
    auto ha = peer({kAvailability});
    start_service();
    ASSERT_NE(ha->wait(kAvailability, "online", kStartup), nullptr) << service_log();
    // Every request closes the connection: the controller is down. Counted
    // first, so that an "offline" sent before the first sweep ended is not
    // taken for this one.
    const std::size_t seen_online = ha->count();
    sim.push_fault({qsim::Fault::Kind::Close, 0, 0, 0, 1000000});
    const auto down = Clock::now();
    const auto offline = ha->wait(kAvailability, "offline", 5s, seen_online);
    ASSERT_NE(offline, nullptr) << service_log();
    EXPECT_LT(offline->time - down, 1300ms);  // one interval (0.3 s) and 1 s
    // Counted before the controller is back: a starved test thread may see
    // the "online" arrive before it looks again.
    const std::size_t seen_offline = ha->count();
    sim.clear_faults();
    const auto back = Clock::now();
    const auto online = ha->wait(kAvailability, "online", 10s, seen_offline);
    ASSERT_NE(online, nullptr) << service_log();
    EXPECT_LT(online->time - back, 2s);
    std::this_thread::sleep_for(1s);  // three more sweeps: no repeats
    std::vector<std::string> seen = sequence(*ha);
    if (!seen.empty() && seen.front() == "offline")  // sent before the first sweep ended
        seen.erase(seen.begin());
    EXPECT_EQ(seen, (std::vector<std::string>{"online", "offline", "online"})) << service_log();
}

TEST_F(Availability, TheLastWillWithinOneAndAHalfKeepalives)
{
    // A killed service's socket is closed by the kernel: the broker sends
    // the will at once. A frozen one keeps its socket; the broker gives up
    // on it when the keepalive has run out (mosquitto checks that every few
    // seconds, hence the wider bound).
    struct Case {
        const char *what;
        int signal;
        int limit_ms;
    };
    const int keepalive = 5;
    const Case cases[] = {
        {"kill -9", SIGKILL, 1500 * keepalive},
        {"frozen",  SIGSTOP, 3000 * keepalive},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto ha = peer({kAvailability}, std::string("ha-") + c.what);
        ServiceOptions o;
        o.keepalive = keepalive;
        const std::size_t before = ha->count();
        start_service(o);
        ASSERT_NE(ha->wait(kAvailability, "online", kStartup, before), nullptr) << service_log();
        const std::size_t seen = ha->count();
        service->signal(c.signal);
        const auto at = Clock::now();
        const auto offline =
            ha->wait(kAvailability, "offline", milliseconds(c.limit_ms + 1000), seen);
        ASSERT_NE(offline, nullptr) << broker.log();
        const auto took = std::chrono::duration_cast<milliseconds>(offline->time - at);
        RecordProperty(std::string("offline_ms_") + (c.signal == SIGKILL ? "kill" : "frozen"),
                       static_cast<int>(took.count()));
        EXPECT_LE(took, milliseconds(c.limit_ms)) << broker.log();
        if (c.signal == SIGSTOP) {
            // Thawed, it finds its session gone and comes back by itself.
            const std::size_t thawed = ha->count();
            service->signal(SIGCONT);
            EXPECT_NE(ha->wait(kAvailability, "online", 10s, thawed), nullptr)
                << "exit status " << service->wait(0ms) << "\n"
                << service_log() << broker.log();
        }
        service.reset();
    }
}

TEST_F(Availability, AStopSaysOffline)
{
    auto ha = peer({kAvailability});
    start_service();
    ASSERT_NE(ha->wait(kAvailability, "online", kStartup), nullptr) << service_log();
    const std::size_t seen_online = ha->count();
    stop_service();
    EXPECT_NE(ha->wait(kAvailability, "offline", 2s, seen_online), nullptr) << broker.log();
    // Retained for whoever looks later.
    auto later = peer({kAvailability}, "later");
    EXPECT_NE(later->wait(kAvailability, "offline", 2s), nullptr);
}

TEST_F(Availability, BackWithinFiveSecondsOfABrokerRestartWithTheNewestStateOnly)
{
    start_service();
    {
        auto ha = peer({kAvailability});
        ASSERT_NE(ha->wait(kAvailability, "online", kStartup), nullptr) << service_log();
    }
    const auto connections = [&] {
        int n = 0;
        for (const qsim::Event &e : sim.events())
            n += e.kind == qsim::Event::Kind::Opened;
        return n;
    };
    const int before = connections();
    broker.kill();
    // Long enough for the pause between attempts to reach its longest (4 s),
    // and for 20 sweeps the broker misses.
    std::this_thread::sleep_for(6s);
    ASSERT_TRUE(broker.start());
    const auto restarted = Clock::now();
    // The broker kept nothing (no persistence): all of it is sent again.
    auto ha = peer({"homeassistant/#", std::string(kBase) + "#"});
    // Within 5 s; twice that under the emulator, whose slowness on a small
    // machine is no fault of the service's.
    const auto within = qtest::emulated() ? 10s : 5s;
    const auto online = ha->wait(kAvailability, "online", within + 1s);
    ASSERT_NE(online, nullptr) << service_log() << broker.log();
    EXPECT_LT(online->time - restarted, within);
    RecordProperty("online_after_restart_ms",
                   static_cast<int>(
                       std::chrono::duration_cast<milliseconds>(online->time - restarted).count()));
    const auto found = configs(*ha, 59, within + 1s);
    EXPECT_EQ(found.size(), 59u);
    // When the last of them reached the peer, not when this thread, slow
    // to parse them all on a busy machine, was done looking.
    Clock::time_point last_config = restarted;
    for (const Message &m : ha->messages())
        if (m.topic.size() > 7 && m.topic.compare(m.topic.size() - 7, 7, "/config") == 0)
            last_config = std::max(last_config, m.time);
    EXPECT_LT(last_config - restarted, within);
    ASSERT_FALSE(next_state(*ha).is_null());
    EXPECT_EQ(connections(), before);  // the controller's connection stayed as it was
    // The current state, then one per sweep: not a burst of the sweeps the
    // broker missed.
    std::this_thread::sleep_for(1s);
    const auto watched = Clock::now() - online->time;
    std::vector<Clock::time_point> states;
    for (const Message &m : ha->messages())
        if (m.topic == std::string(kBase) + "state")
            states.push_back(m.time);
    ASSERT_GE(states.size(), 3u);
    // The broker missed 20 sweeps. Times are when the peer's lines reached
    // this test: a starved peer hands over two or three at once.
    const auto burst = std::count_if(states.begin(), states.end(),
                                     [&](auto t) { return t - states.front() < 150ms; });
    EXPECT_LE(burst, 4);
    // One per 0.3 s sweep since it came back (about 1.2 s on an idle
    // machine, longer when the configurations took a while to arrive).
    EXPECT_LE(states.size(), static_cast<std::size_t>(watched / 300ms) + 3)
        << "over " << std::chrono::duration_cast<milliseconds>(watched).count() << " ms";
}

}  // namespace
