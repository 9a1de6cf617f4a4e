// The controller goes away, stalls or refuses one read: the service says so
// at once, keeps answering from what it has, and comes back by itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <memory>
#include <ostream>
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

// quentard on the controller at `port`, polling every 0.3 s, with reconnect
// pauses from `min` to `max` seconds.
std::vector<std::string> pausing(int port, const char *min, const char *max)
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
            min,
            "--controller-reconnect-max",
            max};
}

std::vector<std::string> args_for(int port) { return pausing(port, "0.1", "0.5"); }

double value_of(const Daemon &d, const std::string &series)
{
    return metric(get(d.port(), "/metrics").body, series);
}

TEST(Recovery, KilledControllerIsDownThenUpAgainWithoutRestart)
{
    // Not an ephemeral port: the service's reconnect attempts and the tests
    // beside this one cannot take it while the controller is down.
    auto sim = std::make_unique<SimProcess>(svctest::held_port());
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

namespace {

// How a controller that keeps failing in one way is shown: whether it
// counts as up, the reason label its failures are counted under, and the
// words in its down reason (or in the service's log where the reason is
// soon replaced by that of the reconnect).
struct Failure {
    const char *what;
    qsim::Fault::Kind kind;
    int code;
    int count;
    double up;
    const char *reason;
    const char *says;
};
const Failure kFailures[] = {
    {"every read refused",         qsim::Fault::Kind::Exception,       2,  100000, 0, "exception",
     "every read failed: controller refused the read (exception 2)"                                  },
    {"every read refused as busy", qsim::Fault::Kind::Exception,       6,  100000, 0, "exception",
     "every read failed: controller refused the read (exception 6)"                                  },
    {"gateway path gone",          qsim::Fault::Kind::Exception,       10, 100000, 0, "exception",
     "gateway path unavailable (exception 10)"                                                       },
    {"gateway target gone",        qsim::Fault::Kind::Exception,       11, 100000, 0, "exception",
     "gateway target failed to respond (exception 11)"                                               },
    {"malformed replies",          qsim::Fault::Kind::BadFunctionCode, 0,  100000, 0, "protocol",
     "controller sent a malformed reply"                                                             },
    {"one exception with code 0",  qsim::Fault::Kind::Exception,       0,  1,      1, "exception", ""},
};

void PrintTo(const Failure &f, std::ostream *os) { *os << f.what; }

class Failing : public ::testing::TestWithParam<Failure> {};

TEST_P(Failing, IsShownForWhatItIs)
{
    const Failure &c = GetParam();
    qsim::Simulator sim(qtest::sim_options());
    ASSERT_TRUE(sim.start());
    Daemon service(args_for(sim.port()));
    ASSERT_TRUE(service.ok()) << service.log();
    ASSERT_TRUE(eventually([&] { return value_of(service, kUp) == 1; }, 5s)) << service.log();
    const std::string counted =
        std::string("quentar_read_errors_total{instance=\"t\",reason=\"") + c.reason + "\"}";
    const std::string success = "quentar_last_success_timestamp_seconds{instance=\"t\"}";
    qsim::Fault fault;
    fault.kind = c.kind;
    fault.code = c.code;
    fault.count = c.count;
    sim.push_fault(fault);
    ASSERT_TRUE(eventually([&] { return value_of(service, counted) >= 1; }, 5s)) << service.log();
    EXPECT_EQ(value_of(service, "quentar_read_errors_total{instance=\"t\",reason=\"other\"}"), 0);
    if (c.up == 1) {
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(value_of(service, kUp), 1);
        return;
    }
    ASSERT_TRUE(eventually([&] { return value_of(service, kUp) == 0; }, 5s)) << service.log();
    // No success while it fails: the time stands still, the API agrees.
    const double last = value_of(service, success);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(value_of(service, kUp), 0);
    EXPECT_EQ(value_of(service, success), last);
    const auto status =
        nlohmann::json::parse(get(service.port(), "/api/v1/status").body, nullptr, false);
    ASSERT_TRUE(status.is_object());
    EXPECT_FALSE(status["up"].get<bool>());
    EXPECT_NE(service.log().find(c.says), std::string::npos) << service.log();
}

INSTANTIATE_TEST_SUITE_P(Controllers, Failing, ::testing::ValuesIn(kFailures),
                         [](const auto &param_info) {
                             std::string name = param_info.param.what;
                             for (char &ch : name)
                                 if (ch == ' ' || ch == '-')
                                     ch = '_';
                             return name;
                         });

}  // namespace

// Registers that read all ones or the lowest signed number: published as
// unavailable with the reason, counted, and the sweep is no success.
TEST_F(Sweeps, ImplausibleValuesAreUnavailableWithTheirReason)
{
    start_service({"--poll-interval", "0.2", "--poll-blocks", "status"});
    ASSERT_TRUE(wait_up(1));
    const std::string success = "quentar_last_success_timestamp_seconds{instance=\"bench\"}";
    sim.set(4132, 0xFFFF);  // battery temperature
    sim.set(4115, 0x8000);  // battery voltage
    const std::string counted =
        "quentar_read_errors_total{instance=\"bench\",reason=\"implausible\"}";
    ASSERT_TRUE(eventually([&] { return metric(metrics(), counted) >= 2; }, 3s)) << metrics();
    const double last = metric(metrics(), success);
    std::this_thread::sleep_for(600ms);
    const std::string text = metrics();
    EXPECT_EQ(metric(text, "quentar_up{instance=\"bench\"}"), 1) << "the others are read";
    EXPECT_EQ(metric(text, success), last) << "a sweep with an implausible value is no success";
    EXPECT_TRUE(
        std::isnan(metric(text, "quentar_battery_temperature_celsius{instance=\"bench\"}")));
    EXPECT_TRUE(std::isnan(metric(text, "quentar_battery_voltage_volts{instance=\"bench\"}")));
    EXPECT_FALSE(std::isnan(metric(text, "quentar_pv_voltage_volts{instance=\"bench\"}")));

    const auto fields =
        nlohmann::json::parse(get(service->port(), "/api/v1/fields").body, nullptr, false);
    ASSERT_TRUE(fields.is_object());
    const struct {
        const char *key;
        const char *error;
    } expected[] = {
        {"battery_temperature", "implausible: 6553.5 °C is outside -50 to 150 °C"},
        {"battery_voltage",     "implausible: -3276.8 V is outside -1 to 80 V"     },
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.key);
        bool seen = false;
        for (const auto &f : fields["fields"]) {
            if (f["key"] != e.key)
                continue;
            seen = true;
            EXPECT_FALSE(f["ok"].get<bool>());
            EXPECT_TRUE(f["value"].is_null());
            EXPECT_EQ(f.value("error", ""), e.error);
        }
        EXPECT_TRUE(seen);
    }
    sim.set(4132, 251);
    sim.set(4115, 272);
    EXPECT_TRUE(eventually([&] { return metric(metrics(), success) > last; }, 3s));
}

namespace {

// The pause between attempts doubles up to reconnect_max and stays there:
// 0.05, 0.1, 0.2, 0.2, ... s make fourteen attempts in 3 s, not six.
TEST(Reconnect, ThePauseDoublesUpToItsLongest)
{
    const int port = svctest::held_port();
    Daemon service(pausing(port, "0.05", "0.2"));
    ASSERT_TRUE(service.ok()) << service.log();
    std::this_thread::sleep_for(3s);
    EXPECT_GE(value_of(service, "quentar_reconnects_total{instance=\"t\"}"), 10);
    EXPECT_LE(value_of(service, "quentar_reconnects_total{instance=\"t\"}"), 20);
}

// After a connection, the pause starts again from reconnect_min: a
// controller lost after hours away is tried again at once, not after the
// longest pause.
TEST(Reconnect, ThePauseStartsOverAfterAConnection)
{
    const int port = svctest::held_port();
    Daemon service(pausing(port, "0.05", "3.2"));
    ASSERT_TRUE(service.ok()) << service.log();
    std::this_thread::sleep_for(3500ms);  // the pause has grown to 3.2 s
    auto sim = std::make_unique<SimProcess>(port);
    ASSERT_TRUE(sim->ok());
    ASSERT_TRUE(eventually([&] { return value_of(service, kUp) == 1; }, 8s)) << service.log();
    sim->kill_now();
    ASSERT_TRUE(eventually([&] { return value_of(service, kUp) == 0; }, 5s)) << service.log();
    const double down = value_of(service, "quentar_reconnects_total{instance=\"t\"}");
    // 0.05, 0.1, 0.2, 0.4 s: four attempts in 0.75 s; from 3.2 s, not one
    // in the 2.5 s given to a loaded machine.
    EXPECT_TRUE(eventually(
        [&] { return value_of(service, "quentar_reconnects_total{instance=\"t\"}") - down >= 3; },
        2500ms))
        << service.log();
}

}  // namespace
