// Linux and other POSIX systems. The Windows build uses platform_win.cpp
// in place of this file.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qd {

void sleep_ms(int ms)
{
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

void wipe(void *data, std::size_t size) { explicit_bzero(data, size); }

bool is_ipv4_text(const char *ip)
{
    in_addr parsed{};
    return inet_pton(AF_INET, ip, &parsed) == 1;
}

bool socket_slot_available()
{
    // A new descriptor takes the lowest free number, so the probe's number is
    // the one the connection's socket will get.
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;  // errno says why (EMFILE, ENFILE, ...)
    const bool fits = probe < FD_SETSIZE;
    close(probe);
    if (!fits)
        errno = EMFILE;
    return fits;
}

bool socket_fits(int fd) { return fd < FD_SETSIZE; }

// Every failing socket call sets errno here, and so does the Modbus library
// for its own failures: nothing to forget.
void clear_socket_error() {}

const char *last_error_text() { return modbus_strerror(errno); }

}  // namespace qd
