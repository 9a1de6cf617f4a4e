// A sweep as one point, and the bounded backlog, without a server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "field_model.h"
#include "influx/backlog.h"
#include "influx/points.h"

namespace {

using namespace std::chrono_literals;
using qd::Reading;
using qd::Sweep;

Reading reading(const char *key, qd::WallClock::time_point at)
{
    Reading r;
    r.entry = qmodel::by_key(key);
    r.key = key;
    r.ok = r.ever = true;
    r.read_at = r.tried_at = at;
    return r;
}

TEST(InfluxPoint, HoldsWhatTheSweepReadAndNothingOlder)
{
    const qd::WallClock::time_point start{1'700'000'000'123'456'789ns};
    Sweep s;
    s.up = true;
    s.counters.sweeps = 7;
    s.started = start;
    s.duration_s = 0.25;

    Reading volts = reading("battery_voltage", start + 5ms);
    volts.numeric = true;
    volts.value = 27.2;
    Reading stage = reading("charge_stage", start + 6ms);
    stage.state = "float";
    Reading firmware = reading("firmware_revision", start + 7ms);
    firmware.text = "2.1 \"beta\", build 4";
    // Read in an earlier sweep (a setting between its turns): no new sample.
    Reading setting = reading("battery_float_voltage", start - 10s);
    setting.numeric = true;
    setting.value = 27.6;
    // Failed this sweep, though an earlier read is kept.
    Reading failed = reading("pv_voltage", start + 8ms);
    failed.ok = false;
    failed.numeric = true;
    // Read, but its text fitted no number: a string would change the key's type.
    Reading unfit = reading("output_power", start + 9ms);
    unfit.text = "ProgramError";
    s.readings = {volts, stage, firmware, setting, failed, unfit};

    EXPECT_EQ(qd::influx::sweep_point(s, "garage"),
              "quentar,instance=garage up=1i,sweeps=7i,sweep_duration_seconds=0.25,"
              "battery_voltage=27.2,charge_stage=\"float\","
              "firmware_revision=\"2.1 \\\"beta\\\", build 4\" 1700000000123456789\n");

    // A sweep that lost the controller half way still gives what it read.
    s.up = false;
    s.readings = {volts, failed};
    EXPECT_EQ(qd::influx::sweep_point(s, "garage"),
              "quentar,instance=garage up=0i,sweeps=7i,sweep_duration_seconds=0.25,"
              "battery_voltage=27.2 1700000000123456789\n");
}

TEST(InfluxPoint, NoneBeforeTheFirstSweep)
{
    Sweep s;  // the service's first snapshot
    EXPECT_EQ(qd::influx::sweep_point(s, "garage"), "");
}

TEST(InfluxBacklog, KeepsTheNewestWithinItsBoundInOrder)
{
    qd::influx::MemoryBacklog b(3);
    for (int i = 1; i <= 5; ++i)
        EXPECT_TRUE(b.push(int64_t{i} * 1000, std::to_string(i) + "\n"));
    EXPECT_EQ(b.size(), 3u);
    const auto two = b.front(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].payload, "3\n");
    EXPECT_EQ(two[0].time_ms, 3000);
    EXPECT_EQ(two[1].payload, "4\n");
    EXPECT_LT(two[0].id, two[1].id);
    EXPECT_EQ(b.size(), 3u) << "looking leaves the points in place";
    // Removing what was sent leaves what came meanwhile, even when the
    // oldest of the batch was pushed out already.
    EXPECT_TRUE(b.push(6000, "6\n"));  // drops 3
    EXPECT_TRUE(b.pop_through(two[1].id));
    const auto rest = b.front(10);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].payload, "5\n");
    EXPECT_EQ(rest[1].payload, "6\n");
    EXPECT_TRUE(b.pop_through(rest[1].id));
    EXPECT_EQ(b.size(), 0u);
    EXPECT_TRUE(b.front(1).empty());
    qd::influx::MemoryBacklog one(0);  // at least one
    one.push(1, "a\n");
    one.push(2, "b\n");
    EXPECT_EQ(one.size(), 1u);
}

}  // namespace
