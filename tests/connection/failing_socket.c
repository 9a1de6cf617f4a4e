/*
 * Defines the test program's socket(), which fails on demand and otherwise forwards to the next
 * definition, found by dlsym() on first use and kept in a static pointer. RTLD_NEXT needs
 * _GNU_SOURCE before any include.
 */
#define _GNU_SOURCE
#include "failing_socket.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

volatile int qtest_fail_socket = 0;

int socket(int domain, int type, int protocol)
{
    if (qtest_fail_socket) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    typedef int (*socket_fn)(int, int, int);
    static socket_fn real = 0;
    if (real == 0) {
        /* The object pointer of dlsym() as a function pointer (POSIX). */
        void *found = dlsym(RTLD_NEXT, "socket");
        *(void **)&real = found;
    }
    if (real == 0) {
        errno = ENOSYS;
        return -1;
    }
    return real(domain, type, protocol);
}
