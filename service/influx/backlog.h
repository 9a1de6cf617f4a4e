// The points not yet written to the server, oldest first, bounded: when it
// is full the oldest point goes, so that an outage longer than the bound
// loses its start and keeps the latest.
//
// Only the writer's thread uses a backlog. A point leaves it only once the
// server has taken it (remove_oldest after a successful write), so a
// failed write loses nothing and a successful one is never sent again.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace qd::influx {

class Backlog {
  public:
    virtual ~Backlog() = default;
    // Adds a point (one line); the number of oldest points dropped to make
    // room (0 or more).
    virtual std::size_t append(std::string point) = 0;
    // Up to `count` points from the oldest on, left in place.
    virtual std::vector<std::string> oldest(std::size_t count) = 0;
    // Removes the `count` oldest points.
    virtual void remove_oldest(std::size_t count) = 0;
    virtual std::size_t size() const = 0;
    virtual std::size_t capacity() const = 0;
};

// In memory: lost when the service stops.
class MemoryBacklog final : public Backlog {
  public:
    explicit MemoryBacklog(std::size_t capacity);
    std::size_t append(std::string point) override;
    std::vector<std::string> oldest(std::size_t count) override;
    void remove_oldest(std::size_t count) override;
    std::size_t size() const override { return points_.size(); }
    std::size_t capacity() const override { return capacity_; }

  private:
    std::size_t capacity_;
    std::deque<std::string> points_;
};

}  // namespace qd::influx
