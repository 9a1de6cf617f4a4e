// Fault planning: which queued fault a request meets, and what it makes of
// the device's correct reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "mbap.h"
#include "quentar_sim.h"

namespace qsim {

// Faults waiting for requests, the front one first. ReadValue waits for a
// read and RefuseWrite for a write; the others take whatever comes next.
class FaultQueue {
  public:
    void push(const Fault &fault);  // a count below 1 is ignored
    void clear() { faults_.clear(); }
    std::optional<Fault> take(uint8_t function);

  private:
    std::deque<Fault> faults_;
};

// What to do with a request once the device and the faults have had it.
struct Plan {
    enum class Action { Send, Drop, Close } action = Action::Send;
    mbap::Frame reply;
    Clock::time_point due;      // when the reply may go
    int byte_interval_ms = -1;  // >= 0: one byte at a time, this far apart
    bool close_after = false;   // close the connection once it is sent
    std::size_t pause_at = 0;   // > 0: the bytes from here on go at rest_due
    Clock::time_point rest_due;

    // Goes out whole, now: nothing about it needs the queue.
    bool immediate(Clock::time_point now) const
    {
        return due <= now && byte_interval_ms < 0 && !close_after && pause_at == 0;
    }
};

// A fault that stands in for the device: an exception, no answer or a close.
// True when it did; the device then never sees the request.
bool replace_reply(const Fault &fault, const uint8_t *request, Plan &plan);

// Bends the device's correct reply in `plan` by one of the other faults.
void bend_reply(const Fault &fault, Clock::time_point now, Plan &plan);

}  // namespace qsim
