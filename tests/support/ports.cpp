#include "ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace qtest {

namespace {

// The lowest port the kernel hands out on its own; 32768 is Linux's default.
int ephemeral_low()
{
    int low = 32768;
    int high = 60999;
    if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &low, &high) != 2)
            low = 32768;
        std::fclose(f);
    }
    return low;
}

bool bindable(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No SO_REUSEADDR: a port another socket holds in any state is refused.
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

int unclaimed_port()
{
    constexpr int lowest = 10000;  // clear of well-known and common service ports
    const int below = ephemeral_low();
    if (below - 1 <= lowest)
        return -1;
    static thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(lowest, below - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = pick(random);
        if (bindable(port))
            return port;
    }
    return -1;
}

int hold_port(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        return fd;
    close(fd);
    return -1;
}

int held_port()
{
    // Another may take the port between the check and the hold: then another.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int port = unclaimed_port();
        if (port < 0)
            return -1;
        if (hold_port(port) >= 0)
            return port;  // held until the process ends
    }
    return -1;
}

}  // namespace qtest
