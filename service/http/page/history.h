// The last hour of the values the page draws as charts (battery voltage, PV
// voltage, output watts): a ring of fixed size, filled after every sweep and
// read by /api/v1/history. It never grows: at most one sample a second is
// kept, which covers the hour at any poll interval.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qd {

class History {
  public:
    static constexpr std::size_t kSeries = 3;
    static constexpr int64_t kSpanMs = 3600 * 1000;
    static constexpr std::size_t kSlots = 3600;  // one a second for the hour
    static_assert(kSpanMs / 1000 <= static_cast<int64_t>(kSlots),
                  "the ring must hold an hour at one sample a second");

    // A value of NaN: the sweep brought no value for that series.
    using Values = std::array<float, kSeries>;
    struct Sample {
        int64_t time_ms = 0;  // Unix time of the sweep's end, milliseconds
        Values values{};
    };
    struct Series {
        std::string key;   // field model key, e.g. "battery_voltage"
        std::string unit;  // its unit symbol, e.g. "V"
    };

    explicit History(std::array<Series, kSeries> series);

    const std::array<Series, kSeries> &series() const { return series_; }

    // A sweep that ended at `time_ms`. A sample in the same second as the
    // newest replaces it. When the clock stepped back by more than a second
    // the older samples are dropped, as their order could not be kept.
    void add(int64_t time_ms, const Values &values);

    // The samples of the hour before `now_ms`, oldest first.
    std::vector<Sample> since_hour_before(int64_t now_ms) const;
    std::size_t size() const;

    // The body of /api/v1/history:
    // {"span_seconds":3600,"series":[{"key":"battery_voltage","unit":"V"},...],
    //  "samples":[[time_s, value0, value1, value2],...]}, null for no value.
    std::string json(int64_t now_ms) const;

  private:
    std::array<Series, kSeries> series_;
    mutable std::mutex mutex_;
    std::array<Sample, kSlots> ring_{};
    std::size_t newest_ = 0;  // index of the newest sample when count_ > 0
    std::size_t count_ = 0;
};

}  // namespace qd
