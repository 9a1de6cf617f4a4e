// The simulator's compressed day: the sun's course over the registers, and
// the controller's "today" counters reset at dawn while its lifetime
// counters go on.
#include <gtest/gtest.h>

#include <cmath>

#include "helpers.h"
#include "quentar_sim.h"
#include "solar_day.h"

namespace {

using namespace simtest;

TEST(SolarDay, FollowsTheSunAndResetsTheTodayCountersAtDawn)
{
    qsim::SolarDay day;
    day.length = std::chrono::seconds(100);
    day.start_phase = 0;
    day.day_kwh = 4.0;
    struct Case {
        double seconds;  // since the start (at dawn)
        int64_t day;
        double kwh_today;
        int stage;  // 0 resting, 3 absorb, 4 bulk MPPT, 5 float
    };
    const Case cases[] = {
  // The daylight is the first 60 s: 4 kWh * (1 - cos(pi * t / 60)) / 2.
        {0,    0, 0,       0},
        {15,   0, 0.58579, 4},
        {30,   0, 2.0,     3},
        {33,   0, 2.31287, 3},
        {45,   0, 3.41421, 5},
        {60,   0, 4.0,     0},
        {99.9, 0, 4.0,     0},
        {100,  1, 0,       0},
        {115,  1, 0.58579, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        const auto s = qsim::solar_state(day, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::duration<double>(c.seconds)));
        EXPECT_EQ(s.day, c.day);
        EXPECT_NEAR(s.kwh_today, c.kwh_today, 1e-3);
        EXPECT_EQ(s.stage, c.stage);
    }
}

TEST(SolarDay, ReadsShowTheResetOverModbus)
{
    qsim::Options options;
    options.lifetime = 20s;
    qsim::SolarDay day;
    day.length = 1500ms;
    day.start_phase = 0.5;  // past noon
    options.live_registers = qsim::solar_live(day);
    qsim::Simulator sim(options);
    ASSERT_TRUE(sim.start());
    Client client(sim.port());
    ASSERT_TRUE(client.connected());
    auto read = [&](uint16_t(&regs)[14]) { return client.read(4115, 14, regs) == 0; };
    uint16_t before[14]{};
    ASSERT_TRUE(read(before));
    EXPECT_GT(before[4118 - 4115], 0);  // kWh today, tenths
    // Bounded: the dawn comes after at most 0.75 s of the 1.5 s day.
    uint16_t now[14]{};
    ASSERT_TRUE(
        wait_until([&] { return read(now) && now[4118 - 4115] < before[4118 - 4115]; }, 3000ms));
    const auto lifetime = [](const uint16_t(&r)[14]) {
        return r[4126 - 4115] | (static_cast<uint32_t>(r[4127 - 4115]) << 16);
    };
    EXPECT_GE(lifetime(now), lifetime(before));
    EXPECT_GE(lifetime(before), 98765U);
}

}  // namespace
