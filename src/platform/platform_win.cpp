// 64-bit Windows (MinGW-w64). Used by the Windows build in place of
// platform.cpp.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>

#include <cerrno>
#include <modbus.h>

namespace qd {
namespace {

// The C runtime describes only the classic error numbers; the socket ones
// that the Modbus library sets (and those mapped from Winsock below) would
// all read "Unknown error". These are the texts the same numbers have on
// Linux.
struct ErrorText {
    int code;
    const char *text;
};

constexpr ErrorText kSocketErrorTexts[] = {
    {ECONNREFUSED,  "Connection refused"                 },
    {ETIMEDOUT,     "Connection timed out"               },
    {ECONNRESET,    "Connection reset by peer"           },
    {ECONNABORTED,  "Software caused connection abort"   },
    {ENOTCONN,      "Transport endpoint is not connected"},
    {ENETRESET,     "Network dropped connection on reset"},
    {EHOSTUNREACH,  "No route to host"                   },
    {ENETUNREACH,   "Network is unreachable"             },
    {ENETDOWN,      "Network is down"                    },
    {EADDRINUSE,    "Address already in use"             },
    {EADDRNOTAVAIL, "Cannot assign requested address"    },
    {ENOBUFS,       "No buffer space available"          },
    {ENOTSOCK,      "Socket operation on non-socket"     },
    {EMSGSIZE,      "Message too long"                   },
    {EINPROGRESS,   "Operation now in progress"          },
    {EWOULDBLOCK,   "Resource temporarily unavailable"   },
    {ENOTSUP,       "Operation not supported"            },
};

// Winsock reports its failures through WSAGetLastError(), not errno.
int errno_of_winsock(int wsa)
{
    switch (wsa) {
    // The Modbus library waits for a connection attempt with select() on the
    // socket's write set only, where Windows never signals a failed attempt
    // (it does so in the exception set). A refused or unanswered attempt
    // therefore ends when the response timeout has passed, with no error
    // number, the attempt still "in progress".
    case 0:
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
        return ETIMEDOUT;
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    case WSAECONNRESET:
        return ECONNRESET;
    case WSAECONNABORTED:
        return ECONNABORTED;
    case WSAENOTCONN:
        return ENOTCONN;
    case WSAENETRESET:
        return ENETRESET;
    case WSAEHOSTUNREACH:
        return EHOSTUNREACH;
    case WSAENETUNREACH:
        return ENETUNREACH;
    case WSAENETDOWN:
        return ENETDOWN;
    case WSAEADDRINUSE:
        return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAENOBUFS:
        return ENOBUFS;
    case WSAENOTSOCK:
        return ENOTSOCK;
    case WSAEMSGSIZE:
        return EMSGSIZE;
    case WSAEMFILE:
        return EMFILE;
    case WSAEINVAL:
        return EINVAL;
    case WSAEINTR:
        return EINTR;
    case WSAEACCES:
        return EACCES;
    default:
        return EIO;
    }
}

int decimal_part(const char *&p)
{
    if (*p < '0' || *p > '9')
        return -1;
    if (p[0] == '0' && p[1] >= '0' && p[1] <= '9')
        return -1;  // no leading zeros
    int value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        if (value > 255)
            return -1;
        ++p;
    }
    return value;
}

}  // namespace

void sleep_ms(int ms) { Sleep(ms > 0 ? static_cast<DWORD>(ms) : 0); }

void wipe(void *data, std::size_t size) { SecureZeroMemory(data, size); }

// Written out rather than taken from InetPtonA, whose rules for leading
// zeros vary between Windows versions and wine.
bool is_ipv4_text(const char *ip)
{
    const char *p = ip;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.')
            return false;
        if (decimal_part(p) < 0)
            return false;
    }
    return *p == '\0';
}

// Windows' select() takes sockets by handle in a list of FD_SETSIZE entries;
// the handle's number puts no limit on it.
bool socket_slot_available() { return true; }

bool socket_fits(int) { return true; }

void clear_socket_error()
{
    errno = 0;
    WSASetLastError(0);
}

// The Modbus library sets errno for the failures it detects itself (a
// timeout, a closed connection, an exception reply, a bad reply); a failing
// Winsock call leaves errno alone and its error in WSAGetLastError(). Both
// were cleared before the call (clear_socket_error).
const char *last_error_text()
{
    int code = errno;
    if (code == 0)
        code = errno_of_winsock(WSAGetLastError());
    for (const ErrorText &entry : kSocketErrorTexts)
        if (entry.code == code)
            return entry.text;
    return modbus_strerror(code);
}

}  // namespace qd
