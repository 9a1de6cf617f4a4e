#include "store/store.h"

#include <algorithm>

namespace qd {

const Reading *Sweep::find(const std::string &key) const
{
    for (const Reading &r : readings)
        if (r.key == key)
            return &r;
    return nullptr;
}

bool Sweep::fresh(const Reading &r, WallClock::time_point now) const
{
    // While the controller is down nothing it said counts as current: the
    // values stay (with their times) for the JSON views, /metrics drops them.
    if (!r.ever || !up)
        return false;
    if (r.group == Group::Identity)
        return true;  // read once per connection, current while it lasts
    const double period = r.group == Group::Settings ? interval_s * settings_every : interval_s;
    // Two periods: one sweep may be late or have failed before reaching it.
    const double age = std::chrono::duration<double>(now - r.read_at).count();
    return age <= 2 * period + 1;
}

Store::Store() : latest_(std::make_shared<const Sweep>()) {}

Snapshot Store::latest() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
}

void Store::publish(const Snapshot &snapshot)
{
    std::vector<Listener> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        latest_ = snapshot;
        for (const auto &entry : listeners_)
            listeners.push_back(entry.second);
    }
    for (const Listener &listener : listeners)
        listener(snapshot);
}

int Store::subscribe(Listener listener)
{
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.emplace_back(next_id_, std::move(listener));
    return next_id_++;
}

void Store::unsubscribe(int id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                    [id](const auto &entry) { return entry.first == id; }),
                     listeners_.end());
}

}  // namespace qd
