// The controller goes away, stalls or refuses one read: the service says so
// at once, keeps answering from what it has, and comes back by itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;
using svctest::Daemon;
using svctest::eventually;
using svctest::get;
using svctest::metric;
using svctest::SimProcess;

constexpr char kUp[] = "quentar_up{instance=\"t\"}";

std::vector<std::string> args_for(int port)
{
    return {"--controller-host",
            "127.0.0.1",
            "--controller-port",
            std::to_string(port),
            "--controller-name",
            "t",
            "--poll-interval",
            "0.3",
            "--controller-reconnect-min",
            "0.1",
            "--controller-reconnect-max",
            "0.5"};
}

double value_of(const Daemon &d, const std::string &series)
{
    return metric(get(d.port(), "/metrics").body, series);
}

TEST(Recovery, KilledControllerIsDownThenUpAgainWithoutRestart)
{
    // Not an ephemeral port: the service's reconnect attempts and the tests
    // beside this one cannot take it while the controller is down.
    auto sim = std::make_unique<SimProcess>(svctest::free_port());
    ASSERT_TRUE(sim->ok());
    const int port = sim->port();
    Daemon service(args_for(port));
    ASSERT_TRUE(service.ok()) << service.log();
    ASSERT_TRUE(eventually([&] { return value_of(service, kUp) == 1; }, 5s)) << service.log();

    sim->kill_now();
    ASSERT_TRUE(eventually([&] { return value_of(service, kUp) == 0; }, 5s)) << service.log();
    // Down means no current values, not the last ones shown as if fresh.
    const std::string down = get(service.port(), "/metrics").body;
    EXPECT_TRUE(std::isnan(metric(down, "quentar_battery_voltage_volts{instance=\"t\"}"))) << down;
    EXPECT_GT(metric(down, "quentar_last_success_timestamp_seconds{instance=\"t\"}"), 0);

    sim = std::make_unique<SimProcess>(port);
    ASSERT_TRUE(sim->ok()) << "port " << port << " not free again";
    ASSERT_TRUE(eventually([&] { return value_of(service, kUp) == 1; }, 5s)) << service.log();
    EXPECT_GE(value_of(service, "quentar_reconnects_total{instance=\"t\"}"), 1);
    EXPECT_EQ(value_of(service, "quentar_battery_voltage_volts{instance=\"t\"}"), 27.2);
}

TEST(Recovery, FrozenControllerLeavesTheServiceAnsweringAndComesBack)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ok());
    Daemon service(args_for(sim.port()));
    ASSERT_TRUE(service.ok()) << service.log();
    ASSERT_TRUE(eventually([&] { return value_of(service, kUp) == 1; }, 5s)) << service.log();

    sim.freeze();
    // The poll thread now waits up to 10 s in a read; every scrape still
    // answers from the last sweep.
    for (int i = 0; i < 20; ++i) {
        const svctest::Response r = get(service.port(), "/metrics", 1s);
        ASSERT_EQ(r.status, 200) << "scrape " << i;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(eventually([&] { return value_of(service, kUp) == 0; }, 15s)) << service.log();
    EXPECT_EQ(value_of(service, "quentar_read_errors_total{instance=\"t\",reason=\"timeout\"}"), 1)
        << "a stalled controller costs one timeout, not one per field";

    sim.thaw();
    ASSERT_TRUE(eventually([&] { return value_of(service, kUp) == 1; }, 15s)) << service.log();
}

class Sweeps : public svctest::Watched {};

TEST_F(Sweeps, RefusedReadKeepsTheControllerUpAndTheRestOfTheSweep)
{
    start_service({"--poll-interval", "0.2"});
    ASSERT_TRUE(wait_up(1));
    const double reconnects = metric(metrics(), "quentar_reconnects_total{instance=\"bench\"}");
    qsim::Fault refuse;
    refuse.kind = qsim::Fault::Kind::Exception;
    refuse.code = 2;
    sim.push_fault(refuse);
    const std::string errors = "quentar_read_errors_total{instance=\"bench\",reason=\"exception\"}";
    ASSERT_TRUE(eventually([&] { return metric(metrics(), errors) == 1; }, 3s));
    // Two more sweeps, all up, no reconnect.
    const double sweeps = metric(metrics(), "quentar_sweeps_total{instance=\"bench\"}");
    ASSERT_TRUE(eventually(
        [&] { return metric(metrics(), "quentar_sweeps_total{instance=\"bench\"}") >= sweeps + 2; },
        3s));
    EXPECT_EQ(up(), 1);
    EXPECT_EQ(metric(metrics(), "quentar_reconnects_total{instance=\"bench\"}"), reconnects);
}

TEST_F(Sweeps, StalledReadEndsTheSweepAndKeepsWhatItRead)
{
    start_service({"--poll-interval", "0.2", "--poll-blocks", "status"});
    ASSERT_TRUE(wait_up(1));
    qsim::Fault stall;
    stall.kind = qsim::Fault::Kind::NoAnswer;
    sim.set(4115, 251);  // battery 25.1 V from now on
    sim.push_fault(stall);
    ASSERT_TRUE(wait_up(0, 15s)) << service->log();

    const auto fields =
        nlohmann::json::parse(get(service->port(), "/api/v1/fields").body, nullptr, false);
    ASSERT_TRUE(fields.is_object());
    EXPECT_FALSE(fields["up"].get<bool>());
    int failed = 0, kept = 0;
    for (const auto &f : fields["fields"]) {
        failed += f["ok"].get<bool>() ? 0 : 1;
        kept += f["value"].is_null() && !f.contains("state") ? 0 : 1;
    }
    EXPECT_EQ(failed, 1) << "the sweep stops at the stalled read";
    EXPECT_GT(kept, 10) << "values read before stay, each with its time";
    ASSERT_TRUE(wait_up(1, 15s)) << service->log();
}

}  // namespace

namespace {

TEST_F(Sweeps, ControllerGoneIsNoticedEvenWhenNothingIsDue)
{
    // Only the settings block, read every 1000th sweep: the sweeps between
    // have nothing to read, yet a stopped controller must show as down.
    start_service({"--poll-blocks", "settings", "--poll-settings-every", "1000"});
    ASSERT_TRUE(wait_up(1));
    const double reads = metric(metrics(), "quentar_reads_total{instance=\"bench\"}");
    ASSERT_TRUE(svctest::eventually(
        [&] { return metric(metrics(), "quentar_reads_total{instance=\"bench\"}") > reads; }, 3s));
    sim.stop();
    EXPECT_TRUE(wait_up(0, 5s)) << service->log();
}

}  // namespace
