// Clients for the simulator's own tests: a libmodbus client and a raw
// socket that shows the bytes of a reply as they arrive. Both talk to
// 127.0.0.1 only.
#pragma once

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace simtest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Polls a condition every few milliseconds until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds limit = 3000ms)
{
    const auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A libmodbus client on 127.0.0.1. Registers are 1-based, as in the
// simulator; calls return 0 on success or the errno libmodbus left.
class Client {
  public:
    explicit Client(int port, std::chrono::milliseconds timeout = 500ms)
    {
        ctx_ = modbus_new_tcp("127.0.0.1", port);
        if (!ctx_)
            return;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
        modbus_set_response_timeout(ctx_, static_cast<uint32_t>(us / 1000000),
                                    static_cast<uint32_t>(us % 1000000));
        connected_ = modbus_connect(ctx_) == 0;
    }
    ~Client()
    {
        if (!ctx_)
            return;
        modbus_close(ctx_);
        modbus_free(ctx_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return connected_; }
    modbus_t *ctx() { return ctx_; }

    int read(int reg, int count, uint16_t *dest)
    {
        return modbus_read_registers(ctx_, reg - 1, count, dest) == count ? 0 : errno;
    }
    // One register's value, or -errno.
    long read1(int reg)
    {
        uint16_t v = 0;
        const int err = read(reg, 1, &v);
        return err ? -err : long{v};
    }
    int write(int reg, uint16_t value)
    {
        return modbus_write_register(ctx_, reg - 1, value) == 1 ? 0 : errno;
    }
    int write(int reg, const std::vector<uint16_t> &values)
    {
        const int n = static_cast<int>(values.size());
        return modbus_write_registers(ctx_, reg - 1, n, values.data()) == n ? 0 : errno;
    }

  private:
    modbus_t *ctx_ = nullptr;
    bool connected_ = false;
};

// The bytes of an FC 3 request.
inline std::vector<uint8_t> read_request(uint16_t tid, uint8_t unit, int reg, int count)
{
    const int addr = reg - 1;
    return {static_cast<uint8_t>(tid >> 8),
            static_cast<uint8_t>(tid & 0xFF),
            0,
            0,
            0,
            6,
            unit,
            3,
            static_cast<uint8_t>(addr >> 8),
            static_cast<uint8_t>(addr & 0xFF),
            static_cast<uint8_t>(count >> 8),
            static_cast<uint8_t>(count & 0xFF)};
}

struct Received {
    std::vector<uint8_t> bytes;
    std::vector<Clock::time_point> arrivals;  // one per byte
    bool closed = false;                      // the server closed the connection
};

// A plain TCP connection to 127.0.0.1.
class RawConn {
  public:
    explicit RawConn(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawConn()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    RawConn(const RawConn &) = delete;
    RawConn &operator=(const RawConn &) = delete;

    bool ok() const { return fd_ >= 0; }

    bool send_all(const std::vector<uint8_t> &bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads until `want` bytes have come, the server closes, or `window`
    // has passed.
    Received receive(std::size_t want, std::chrono::milliseconds window)
    {
        Received r;
        const auto end = Clock::now() + window;
        while (r.bytes.size() < want) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            uint8_t buf[512];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                r.closed = true;
                break;
            }
            const auto t = Clock::now();
            for (ssize_t i = 0; i < n; ++i) {
                r.bytes.push_back(buf[i]);
                r.arrivals.push_back(t);
            }
        }
        return r;
    }

  private:
    int fd_ = -1;
};

}  // namespace simtest
