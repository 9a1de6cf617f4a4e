#include "connection/platform.h"

#include <cerrno>
#include <cstring>
#include <ctime>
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

}  // namespace qd
