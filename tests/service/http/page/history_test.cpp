// The ring behind /api/v1/history: an hour, one sample a second at most,
// never more slots than it was built with.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "http/page/history.h"

namespace {

using qd::History;

constexpr int64_t kT0 = 1'700'000'000'000;  // some Unix time, in ms
constexpr float kNone = std::numeric_limits<float>::quiet_NaN();

History make()
{
    return History({
        {{"battery_voltage", "V"}, {"pv_voltage", "V"}, {"output_power", "W"}}
    });
}

TEST(History, KeepsTheLastHourInAFixedRing)
{
    History h = make();
    // An hour and a half at one sample a second: the ring never grows past
    // its slots and keeps the newest.
    for (int64_t i = 0; i < 5400; ++i)
        h.add(kT0 + i * 1000, {static_cast<float>(i), 0, 0});
    EXPECT_EQ(h.size(), History::kSlots);
    const auto samples = h.since_hour_before(kT0 + int64_t{5399} * 1000);
    ASSERT_EQ(samples.size(), 3600U);
    EXPECT_EQ(samples.front().values[0], 1800.0F);
    EXPECT_EQ(samples.back().values[0], 5399.0F);
    for (std::size_t i = 1; i < samples.size(); ++i)
        ASSERT_LT(samples[i - 1].time_ms, samples[i].time_ms);
}

TEST(History, ServesOnlyTheHourBeforeNow)
{
    History h = make();
    // Sweeps every 10 s; a reader an hour and 5 s after the first sees the
    // samples of the last 3600 s only.
    for (int64_t i = 0; i <= 360; ++i)
        h.add(kT0 + i * 10'000, {static_cast<float>(i), 0, 0});
    const auto samples = h.since_hour_before(kT0 + int64_t{3605} * 1000);
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.front().time_ms, kT0 + 10'000);  // the one at 0 s is over an hour old
    EXPECT_EQ(samples.back().time_ms, kT0 + int64_t{3600} * 1000);
    EXPECT_TRUE(h.since_hour_before(kT0 + int64_t{7200} * 1000).empty());
}

TEST(History, FastSweepsShareASecond)
{
    struct Case {
        const char *what;
        int64_t second_ms;  // time of the second sample, after one at kT0 + 200
        std::size_t kept;
        float newest;
    };
    const Case cases[] = {
        {"same second: the newer replaces",           kT0 + 900,  1, 2.0F},
        {"next second: both kept",                    kT0 + 1000, 2, 2.0F},
        {"a small step back: still one second",       kT0 + 100,  1, 2.0F},
        {"clock stepped back: the future is dropped", kT0 - 5000, 1, 2.0F},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        History h = make();
        h.add(kT0 + 200, {1.0F, 0, 0});
        h.add(c.second_ms, {2.0F, 0, 0});
        const auto samples = h.since_hour_before(kT0 + 2000);
        ASSERT_EQ(samples.size(), c.kept);
        EXPECT_EQ(samples.back().values[0], c.newest);
    }
}

TEST(History, JsonHasSeriesAndSamplesWithNullForMissing)
{
    History h = make();
    h.add(kT0, {27.2F, 73.4F, 340.0F});
    h.add(kT0 + 10'500, {26.9F, kNone, 0.0F});
    const auto doc = nlohmann::json::parse(h.json(kT0 + 11'000));
    EXPECT_EQ(doc["span_seconds"], 3600);
    EXPECT_EQ(doc["series"], nlohmann::json::parse(R"([{"key":"battery_voltage","unit":"V"},
        {"key":"pv_voltage","unit":"V"},{"key":"output_power","unit":"W"}])"));
    ASSERT_EQ(doc["samples"].size(), 2U);
    // Seconds with the milliseconds kept, values without the float's noise.
    EXPECT_EQ(doc["samples"][0], nlohmann::json::parse("[1700000000.0, 27.2, 73.4, 340.0]"));
    EXPECT_EQ(doc["samples"][1], nlohmann::json::parse("[1700000010.5, 26.9, null, 0.0]"));
    EXPECT_EQ(nlohmann::json::parse(make().json(kT0))["samples"], nlohmann::json::array());
}

}  // namespace
