/*
 * Queues payloads under rising ids, so that a caller can copy a batch with front() and later drop
 * it by its last id.
 */
#include "influx/backlog.h"

#include <algorithm>

namespace qd::influx {

// A bound of 0 becomes 1, as push() would otherwise pop an empty queue.
MemoryBacklog::MemoryBacklog(std::size_t max_items) : max_(std::max<std::size_t>(max_items, 1)) {}

bool MemoryBacklog::push(int64_t time_ms, const std::string &payload)
{
    while (items_.size() >= max_)
        items_.pop_front();
    items_.push_back({next_id_++, time_ms, payload});
    return true;
}

std::vector<BacklogItem> MemoryBacklog::front(std::size_t count)
{
    const std::size_t n = std::min(count, items_.size());
    return {items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(n)};
}

bool MemoryBacklog::pop_through(int64_t id)
{
    while (!items_.empty() && items_.front().id <= id)
        items_.pop_front();
    return true;
}

}  // namespace qd::influx
