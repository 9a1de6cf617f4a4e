// One client connection of the server: the request coming in, framed by its
// MBAP header, and the replies on their way out, each with the time it is
// due. The socket is non-blocking; nothing here waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "faults.h"
#include "mbap.h"
#include "quentar_sim.h"

namespace qsim {

// Reply bytes waiting in every connection's queue, for the counters the
// Simulator shows.
struct QueueCounters {
    std::atomic<int> frames{0};
    std::atomic<std::size_t> bytes{0};
    std::atomic<std::size_t> peak_bytes{0};
};

class Connection {
  public:
    Connection(int id, int fd, QueueCounters &counters, Clock::time_point now);
    ~Connection();
    Connection(Connection &&other) noexcept;
    Connection &operator=(Connection &&other) noexcept;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    int id() const { return id_; }
    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }

    enum class Input {
        Waiting,  // no whole request yet
        Request,  // request() holds one whole request
        Gone,     // the client has gone, or sent what cannot be a request
    };
    // Reads what has come of the request, no further than its end.
    Input receive(Clock::time_point now);
    const uint8_t *request() const { return in_; }
    std::size_t request_size() const { return have_; }
    void consume() { have_ = 0; }  // the request has been served
    bool partial() const { return have_ > 0; }
    Clock::time_point partial_deadline() const { return in_deadline_; }

    // A reply as the plan has it: straight out when it is due now and
    // nothing waits before it, else queued. False when the connection must
    // close (the socket failed, or the plan ends with a close).
    bool send(const Plan &plan, Clock::time_point now);
    // Sends whatever is due. False when the connection must close.
    bool flush(Clock::time_point now);

    bool want_write() const { return want_write_; }
    void writable() { want_write_ = false; }
    bool has_queue() const { return !out_.empty(); }
    Clock::time_point next_due() const { return out_.front().due; }
    std::size_t queued_bytes() const { return queued_bytes_; }

    // The last time a whole request came in or the client took reply
    // bytes; partial requests don't count.
    Clock::time_point last_active() const { return last_active_; }

    void close();

  private:
    struct Outgoing {
        std::vector<uint8_t> bytes;
        std::size_t sent = 0;
        Clock::time_point due;      // when the next part may go
        int byte_interval_ms = -1;  // >= 0: one byte at a time, this far apart
        bool close_after = false;
    };
    void enqueue(Outgoing o);
    void dequeue();
    void sent(std::size_t n, Clock::time_point now);
    bool send_front(Clock::time_point now);

    int id_;
    int fd_;
    QueueCounters *counters_;
    std::deque<Outgoing> out_;
    std::size_t queued_bytes_ = 0;
    bool want_write_ = false;  // the socket's send buffer was full
    uint8_t in_[mbap::kMaxAdu] = {};
    std::size_t have_ = 0;
    Clock::time_point in_deadline_{};
    Clock::time_point last_active_;
};

}  // namespace qsim
