/*
 * Keeps recent samples in a ring and renders them as JSON. add() overwrites or appends at newest_,
 * so times never run backwards within the ring, and since_hour_before() walks it from the oldest
 * sample. One mutex guards the ring, newest_ and count_; series_ is set at construction and read
 * without it.
 */
#include "http/page/history.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

namespace qd {

History::History(std::array<Series, kSeries> series) : series_(std::move(series)) {}

void History::add(int64_t time_ms, const Values &values)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (count_ > 0) {
        const int64_t newest = ring_[newest_].time_ms;
        // With the newest at 10500, a time of 9400 empties the ring, while 9600 goes to the branch
        // below, where std::max keeps 10500.
        if (time_ms < newest - 1000) {
            count_ = 0;
        } else if (time_ms / 1000 <= newest / 1000) {
            // Same second (or a small step back): the newer sweep wins.
            ring_[newest_] = {std::max(time_ms, newest), values};
            return;
        }
    }
    newest_ = count_ == 0 ? 0 : (newest_ + 1) % kSlots;
    ring_[newest_] = {time_ms, values};
    if (count_ < kSlots)
        ++count_;
}

std::vector<History::Sample> History::since_hour_before(int64_t now_ms) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Sample> out;
    out.reserve(count_);
    // Wraps backwards: newest_ 1 and count_ 3 give 3599, then 0 and 1. Adding kSlots first keeps
    // the unsigned subtraction from going below zero.
    const std::size_t oldest = (newest_ + kSlots + 1 - count_) % kSlots;
    for (std::size_t i = 0; i < count_; ++i) {
        const Sample &s = ring_[(oldest + i) % kSlots];
        // With slow polling the ring reaches back further than the hour.
        if (s.time_ms > now_ms - kSpanMs)
            out.push_back(s);
    }
    return out;
}

std::size_t History::size() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

std::string History::json(int64_t now_ms) const
{
    nlohmann::json series = nlohmann::json::array();
    for (const Series &s : series_)
        series.push_back({
            {"key",  s.key },
            {"unit", s.unit}
        });
    nlohmann::json samples = nlohmann::json::array();
    // Works on a copy, so add() need not wait while the JSON is built.
    for (const Sample &s : since_hour_before(now_ms)) {
        nlohmann::json row = nlohmann::json::array();
        row.push_back(static_cast<double>(s.time_ms) / 1000.0);
        for (const float v : s.values) {
            // Three decimals: the float's own digits past them are noise.
            if (std::isfinite(v))
                row.push_back(std::round(static_cast<double>(v) * 1000.0) / 1000.0);
            else
                row.push_back(nullptr);
        }
        samples.push_back(std::move(row));
    }
    const nlohmann::json doc = {
        {"span_seconds", kSpanMs / 1000    },
        {"series",       std::move(series) },
        {"samples",      std::move(samples)}
    };
    return doc.dump();
}

}  // namespace qd
