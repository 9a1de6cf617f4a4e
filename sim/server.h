// The server's poll() loop: the listening socket, a wake-up pipe and every
// client connection, on one thread. It frames requests and sends replies;
// what a request gets is decided by the Hooks (the device and the faults).
//
// Hostile clients are kept in bounds here: a connection whose unsent
// replies pass a limit is not read until the client takes them; a
// connection idle past its timeout is closed; at the connection limit, or
// when the process runs out of descriptors, the connection idle longest is
// closed so that a new client is served; a failing accept() backs off
// instead of spinning.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <poll.h>

#include "connection.h"
#include "faults.h"
#include "quentar_sim.h"

namespace qsim {

struct ServerLimits {
    std::chrono::milliseconds idle_timeout;
    int max_connections;
    std::size_t max_unsent_bytes;
};

// Called on the server thread.
struct ServerHooks {
    std::function<int()> opened;         // a connection accepted: its number
    std::function<void(int id)> closed;  // connection `id` closed
    std::function<void(int id, const uint8_t *request, std::size_t size, Clock::time_point now,
                       Plan &plan)>
        request;  // a whole request: fill in the plan
};

class Server {
  public:
    Server(ServerLimits limits, ServerHooks hooks);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds exactly `address` (a dotted-decimal IPv4 text; 0.0.0.0 is every
    // interface) and listens. False with errno set when it cannot.
    bool listen(const std::string &address, int port);
    int port() const { return port_; }

    // Serves until `stopping` is set (and wake() called) or `deadline`.
    void run(Clock::time_point deadline, const std::atomic<bool> &stopping);
    void wake();  // from any thread

    const QueueCounters &counters() const { return counters_; }

  private:
    void tend(Clock::time_point now);
    std::chrono::milliseconds prepare_poll(Clock::time_point now, Clock::time_point deadline);
    void dispatch(Clock::time_point now);
    void on_readable(Connection &c, Clock::time_point now);
    void serve(Connection &c, Clock::time_point now);
    void accept_one(Clock::time_point now);
    bool close_longest_idle();
    void close_conn(Connection &c);
    void shut_down();
    // A client waiting for a reply the server holds back (a late or slow
    // answer) is not idle.
    static bool holds_reply(const Connection &c, Clock::time_point now)
    {
        return c.has_queue() && !c.want_write() && c.next_due() > now;
    }
    bool backpressured(const Connection &c) const
    {
        return c.queued_bytes() >= limits_.max_unsent_bytes;
    }

    ServerLimits limits_;
    ServerHooks hooks_;
    QueueCounters counters_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::vector<Connection> conns_;
    std::vector<pollfd> fds_;
    Clock::time_point accept_paused_until_{};
    bool closed_for_room_ = false;  // since the last accept that worked
};

}  // namespace qsim
