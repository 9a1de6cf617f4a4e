// Who holds the HTTP server's connections, so that no client can take them
// all: one address holds at most a share of them, a request has to finish
// its headers within a bound, and a new connection always finds room,
// because the oldest connection that is not an event stream is closed for
// it (first of its own address when that one holds its share).
//
// libmicrohttpd tells of each connection as it starts and as it ends, on
// its own threads; a connection is closed early by shutting its socket
// down, which libmicrohttpd then sees and cleans up itself. Its socket is
// open for as long as it is tracked here (the end is told before the close).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace qd {

struct SlotLimits {
    std::size_t total = 4000;          // connections kept open at once
    std::size_t per_address = 250;     // of them, from one client address
    std::chrono::seconds headers{10};  // from the connection to its first request's headers
};

class Slots {
  public:
    struct Slot;

    explicit Slots(SlotLimits limits);
    ~Slots();  // stop()
    Slots(const Slots &) = delete;
    Slots &operator=(const Slots &) = delete;

    // A connection began (socket `fd`, peer `peer`); makes room for it.
    Slot *opened(int fd, const sockaddr *peer);
    void closed(Slot *slot);
    // The connection's first request has its headers; it now streams events.
    void requested(Slot *slot);
    void streaming(Slot *slot);

    // Closes connections whose headers are late, once a second, until stop().
    void start();
    void stop();

    std::size_t open() const;  // connections kept, not being closed

  private:
    void close_slot(Slot &slot);
    void close_oldest(const std::string *address);
    void close_late(std::chrono::steady_clock::time_point now);

    SlotLimits limits_;
    mutable std::mutex mutex_;
    std::list<Slot> slots_;  // oldest first
    std::map<std::string, std::size_t> per_address_;
    std::size_t open_ = 0;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

struct Slots::Slot {
    int fd = -1;
    std::string address;
    std::chrono::steady_clock::time_point since;
    bool requested = false;
    bool streaming = false;
    bool closing = false;  // shut down here, its end not yet told
    std::list<Slot>::iterator self;
};

}  // namespace qd
