// The yardstick for the simulator: the smallest Modbus/TCP server that
// libmodbus makes possible (accept one client, then modbus_receive and
// modbus_reply in a loop over a register mapping), on its own thread.
//
// Two variants show where a server loop's time goes: one that first waits in
// poll() over several descriptors, as a server of many clients does, before
// modbus_receive (which waits again in select() before each of its two
// reads); and one that, after poll(), takes the request with plain recv()
// calls and only leaves the reply to libmodbus.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

struct _modbus;
struct _modbus_mapping_t;

namespace qbench {

class PlainServer {
  public:
    enum class Loop {
        Receive,      // modbus_receive, modbus_reply
        PollReceive,  // poll() over 3 descriptors, modbus_receive, modbus_reply
        PollRecv,     // poll() over 3 descriptors, recv() the frame, modbus_reply
    };

    explicit PlainServer(Loop loop = Loop::Receive) : loop_(loop) {}
    ~PlainServer();  // ends the client connection and joins the thread
    PlainServer(const PlainServer &) = delete;
    PlainServer &operator=(const PlainServer &) = delete;

    // Listens on 127.0.0.1 (ephemeral port) and serves registers 1-65536,
    // preset from `image` (register number, value). The thread accepts one
    // client, serves it until it leaves, and gives up after `idle_s` seconds
    // without a request.
    bool start(const std::vector<std::pair<int, uint16_t>> &image, int idle_s = 300);
    int port() const { return port_; }

  private:
    void serve();
    int receive_polled(int fd, uint8_t *query, bool own_recv);

    Loop loop_;
    _modbus *ctx_ = nullptr;
    _modbus_mapping_t *map_ = nullptr;
    int listen_fd_ = -1;
    int idle_pipe_[2] = {-1, -1};  // never written: a descriptor poll() also watches
    std::atomic<int> client_fd_{-1};
    std::atomic<bool> stopping_{false};
    int port_ = 0;
    int idle_s_ = 300;
    std::thread thread_;
};

}  // namespace qbench
