// The points not yet written to the server, oldest first, bounded: pushing
// beyond the bound drops the oldest, so that an outage longer than it loses
// its start and keeps the latest. With the history on, the history file
// holds them (store/history.h's Backlog, which outlives a restart);
// otherwise this one in memory does.
//
// Only the writer's thread uses its backlog. A point leaves it only once
// the server has taken it (pop_through after a successful write), so a
// failed write loses nothing and a successful one is never sent again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "store/history.h"

namespace qd::influx {

// In memory: lost when the service stops.
class MemoryBacklog final : public Backlog {
  public:
    explicit MemoryBacklog(std::size_t max_items);
    bool push(int64_t time_ms, const std::string &payload) override;
    std::vector<BacklogItem> front(std::size_t count) override;
    bool pop_through(int64_t id) override;
    std::size_t size() override { return items_.size(); }

  private:
    std::size_t max_;
    int64_t next_id_ = 1;
    std::deque<BacklogItem> items_;
};

}  // namespace qd::influx
