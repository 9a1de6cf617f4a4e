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
    std::size_t dropped = 0;
    for (const char *p : {"a\n", "b\n", "c\n", "d\n", "e\n"})
        dropped += b.append(p);
    EXPECT_EQ(dropped, 2u);
    EXPECT_EQ(b.size(), 3u);
    EXPECT_EQ(b.oldest(2), (std::vector<std::string>{"c\n", "d\n"}));
    EXPECT_EQ(b.size(), 3u) << "looking leaves the points in place";
    b.remove_oldest(2);
    EXPECT_EQ(b.oldest(10), (std::vector<std::string>{"e\n"}));
    b.remove_oldest(5);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_TRUE(b.oldest(1).empty());
    EXPECT_EQ(qd::influx::MemoryBacklog(0).capacity(), 1u);
}

}  // namespace
