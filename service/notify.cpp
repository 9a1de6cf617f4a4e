// The notification protocol of the service manager, written out: each
// message is one datagram of "KEY=VALUE" lines sent to the AF_UNIX datagram
// socket that NOTIFY_SOCKET names, a file system path or, with a leading
// '@', a name in the abstract namespace. Without NOTIFY_SOCKET nothing is
// sent. The watchdog period comes from WATCHDOG_USEC, meant for this
// process when WATCHDOG_PID is unset or names it.
#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qd::notify {

namespace {

// The socket's address; false when NOTIFY_SOCKET is unset or unusable.
bool socket_address(sockaddr_un &addr, socklen_t &size)
{
    const char *name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@'))
        return false;
    const std::size_t length = std::strlen(name);
    if (length < 2 || length > sizeof addr.sun_path)
        return false;
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name, length);
    if (name[0] == '@')
        addr.sun_path[0] = '\0';  // abstract: the name is exactly these bytes
    size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    return true;
}

void send(std::string_view message)
{
    sockaddr_un addr{};
    socklen_t size = 0;
    if (!socket_address(addr, size))
        return;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ssize_t sent = 0;
    do
        sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr *>(&addr), size);
    while (sent < 0 && errno == EINTR);
    close(fd);
}

bool parse_unsigned(const char *text, uint64_t &value)
{
    if (text == nullptr || *text == '\0')
        return false;
    const char *end = text + std::strlen(text);
    const auto [at, error] = std::from_chars(text, end, value);
    return error == std::errc{} && at == end;
}

}  // namespace

void ready(const std::string &text) { send("READY=1\nSTATUS=" + text); }

void status(const std::string &text) { send("STATUS=" + text); }

void stopping() { send("STOPPING=1"); }

void watchdog() { send("WATCHDOG=1"); }

std::chrono::milliseconds watchdog_every()
{
    uint64_t usec = 0;
    if (!parse_unsigned(std::getenv("WATCHDOG_USEC"), usec) || usec == 0)
        return std::chrono::milliseconds(0);
    uint64_t pid = 0;
    const char *for_pid = std::getenv("WATCHDOG_PID");
    if (for_pid != nullptr &&
        (!parse_unsigned(for_pid, pid) || pid != static_cast<uint64_t>(getpid())))
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(usec / 2000);
}

}  // namespace qd::notify
