#include "influx/backlog.h"

#include <algorithm>

namespace qd::influx {

MemoryBacklog::MemoryBacklog(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1))
{
}

std::size_t MemoryBacklog::append(std::string point)
{
    std::size_t dropped = 0;
    while (points_.size() >= capacity_) {
        points_.pop_front();
        ++dropped;
    }
    points_.push_back(std::move(point));
    return dropped;
}

std::vector<std::string> MemoryBacklog::oldest(std::size_t count)
{
    const std::size_t n = std::min(count, points_.size());
    return {points_.begin(), points_.begin() + static_cast<std::ptrdiff_t>(n)};
}

void MemoryBacklog::remove_oldest(std::size_t count)
{
    points_.erase(points_.begin(),
                  points_.begin() + static_cast<std::ptrdiff_t>(std::min(count, points_.size())));
}

}  // namespace qd::influx
