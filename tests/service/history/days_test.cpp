// Production days from a stream of sweeps: closed at the controller's reset
// of its "today" counters, dated by the production, resumed after a restart,
// and right when the service missed the reset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "history/days.h"

namespace {

using qd::history::DayCounter;
using qd::history::DaySample;

constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kGap = 5 * kMinute;

// 2026-06-01 00:00 UTC; the tests run in UTC.
constexpr int64_t kMidnight = 1'780'272'000'000;

struct TzUtc : ::testing::Test {
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// A sweep of a controller whose lifetime counters started at 1000 kWh and
// 40000 Ah and that has made `before` kWh on earlier days.
DaySample sweep(int64_t t, double kwh_today, double before = 0, const char *stage = "bulk_mppt")
{
    DaySample s;
    s.time_ms = t;
    s.up = true;
    s.energy_today = kwh_today;
    s.charge_today = kwh_today * 40;
    s.energy_lifetime = std::floor(1000 + before + kwh_today);  // whole kWh, as the controller
    s.charge_lifetime = std::floor(40000 + (before + kwh_today) * 40);
    s.pv_voltage = 60 + kwh_today;
    s.output_power = 100 * kwh_today;
    s.battery_voltage = 25 + kwh_today / 10;
    s.stage = stage;
    return s;
}

using Days = TzUtc;

TEST_F(Days, CloseWhenTheTodayCounterFallsBackAndAreDatedByTheirProduction)
{
    DayCounter days(kGap);
    // The controller's day starts at 05:00 with nothing yet; production from
    // 06:00 to 18:00, then the night; the reset comes at 04:30 next morning.
    const int64_t dawn = kMidnight + 5 * kHour;
    EXPECT_TRUE(days.add(sweep(dawn, 0)).empty());
    for (int m = 60; m <= 13 * 60; m += 1)
        EXPECT_TRUE(days.add(sweep(dawn + m * kMinute, 0.01 * (m - 60))).empty());
    const int64_t reset = kMidnight + 28 * kHour + 30 * kMinute;
    // The night's sweeps: the counter holds 7.2 kWh.
    for (int64_t t = dawn + 13 * kHour; t < reset; t += 4 * kMinute)
        ASSERT_TRUE(days.add(sweep(t, 7.2)).empty());
    const auto closed = days.add(sweep(reset, 0, 7.2));
    ASSERT_EQ(closed.size(), 1U);
    EXPECT_FALSE(closed[0].open);
    EXPECT_EQ(closed[0].date, "2026-06-01");
    EXPECT_DOUBLE_EQ(closed[0].energy_kwh, 7.2);
    EXPECT_DOUBLE_EQ(closed[0].charge_ah, 7.2 * 40);
    EXPECT_EQ(closed[0].start_ms, dawn);
    EXPECT_DOUBLE_EQ(closed[0].pv_voltage_max, 67.2);
    EXPECT_DOUBLE_EQ(closed[0].output_power_max, 720);
    EXPECT_DOUBLE_EQ(closed[0].battery_voltage_min, 25);
    EXPECT_DOUBLE_EQ(closed[0].battery_voltage_max, 25.72);
    ASSERT_TRUE(days.open());
    EXPECT_EQ(days.open()->row.start_ms, reset);
    EXPECT_TRUE(days.open()->row.date.empty());  // nothing produced yet
}

TEST_F(Days, StageAndDownTimeCountBetweenSweepsButNotAcrossTheServicesAbsence)
{
    DayCounter days(kGap);
    const int64_t t0 = kMidnight + 8 * kHour;
    days.add(sweep(t0, 1));
    // 10 minutes absorb at one sweep a minute, 20 in float.
    int64_t t = t0;
    for (int i = 0; i < 10; ++i)
        days.add(sweep(t += kMinute, 1, 0, "absorb"));
    for (int i = 0; i < 20; ++i)
        days.add(sweep(t += kMinute, 1, 0, i % 2 ? "float" : "float_mppt"));
    // The controller down for 3 minutes (sweeps fail each minute).
    for (int i = 0; i < 3; ++i) {
        DaySample down;
        down.time_ms = t += kMinute;
        days.add(down);
    }
    days.add(sweep(t += kMinute, 1, 0, "float"));
    // The service itself away for an hour: neither float nor down.
    days.add(sweep(t += 60 * kMinute, 1, 0, "float"));
    const auto &row = days.open()->row;
    // Time counts for the stage of the sweep that ends the interval.
    EXPECT_DOUBLE_EQ(row.absorb_s, 10 * 60);
    EXPECT_DOUBLE_EQ(row.float_s, 20 * 60 + 60);
    EXPECT_DOUBLE_EQ(row.down_s, 3 * 60);
}

TEST_F(Days, ResumeAfterARestartMidDayCountsNothingTwice)
{
    DayCounter first(kGap);
    const int64_t t0 = kMidnight + 7 * kHour;
    first.add(sweep(t0, 0.5));
    first.add(sweep(t0 + kMinute, 2.0, 0, "absorb"));
    first.add(sweep(t0 + 2 * kMinute, 2.5, 0, "absorb"));
    const auto stored = first.open();
    ASSERT_TRUE(stored);

    // The restarted service resumes the stored row ten minutes later.
    DayCounter second(kGap);
    second.resume(stored);
    EXPECT_TRUE(second.add(sweep(t0 + 12 * kMinute, 3.5, 0, "absorb")).empty());
    const auto &row = second.open()->row;
    EXPECT_EQ(row.start_ms, t0);
    EXPECT_DOUBLE_EQ(row.energy_kwh, 3.5);   // the controller's count, not a sum
    EXPECT_DOUBLE_EQ(row.absorb_s, 2 * 60);  // the ten minutes away are not counted
    EXPECT_EQ(row.date, "2026-06-01");
}

TEST_F(Days, DownAcrossTheResetTakesTheRestOfTheDayFromTheLifetimeCounters)
{
    struct Case {
        const char *what;
        double last_seen;  // kWh today when the service last saw the day
        double day_total;  // what the day really made
        double expected;   // the closed row's energy
        double within;     // the lifetime counter's whole kWh leave this much open
    };
    const Case cases[] = {
  // Away from noon: the lifetime counter shows 5.2 more kWh.
        {"missed the afternoon",  3.1, 8.3, 8.3, 0.5 },
 // Away only at night: the last value seen is the day's and the
  // lifetime counter's whole kWh cannot beat it.
        {"missed only the night", 8.3, 8.3, 8.3, 1e-9},
 // Less than the lifetime counter's step missed: the last value stands.
        {"missed a little",       7.9, 8.3, 7.9, 1e-9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DayCounter days(kGap);
        const int64_t t0 = kMidnight + 6 * kHour;
        days.add(sweep(t0, 0.0, 12.4));
        days.add(sweep(t0 + 4 * kHour, c.last_seen, 12.4));
        const auto stored = days.open();
        // Next morning at 09:00, after the reset, 1.4 kWh into the new day.
        DayCounter after(kGap);
        after.resume(stored);
        const auto closed = after.add(sweep(t0 + 27 * kHour, 1.4, 12.4 + c.day_total));
        ASSERT_EQ(closed.size(), 1U);
        EXPECT_NEAR(closed[0].energy_kwh, c.expected, c.within);
        EXPECT_GE(closed[0].energy_kwh, c.last_seen);
        EXPECT_EQ(closed[0].date, "2026-06-01");
        ASSERT_TRUE(after.open());
        EXPECT_DOUBLE_EQ(after.open()->row.energy_kwh, 1.4);
        EXPECT_EQ(after.open()->row.date, "2026-06-02");
    }
}

TEST_F(Days, NothingStartsWithoutTheTodayCounter)
{
    DayCounter days(kGap);
    DaySample s;
    s.time_ms = kMidnight;
    s.up = true;  // a sweep that did not bring energy_today
    EXPECT_TRUE(days.add(s).empty());
    EXPECT_FALSE(days.open());
    s.up = false;
    EXPECT_TRUE(days.add(s).empty());
    EXPECT_FALSE(days.open());
}

}  // namespace
