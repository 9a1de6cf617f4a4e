/* The smallest HTTP server worth comparing /metrics with: one thread, epoll,
 * keep-alive, and a fixed body of BYTES bytes for every request. It prints
 * "port N" once it listens on 127.0.0.1 and stops after SECONDS.
 *
 *   static_server BYTES SECONDS
 */
#define _GNU_SOURCE /* accept4, memmem */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* kMaxFds caps descriptor numbers, since g_conns is indexed by the descriptor itself; kBuf is the
   longest request head a connection may send. */
enum { kMaxFds = 4096, kBuf = 8192 };

/* The first `have` bytes of `in` are input received but not yet answered; calloc starts the count
   at zero. */
struct Conn {
    char in[kBuf];
    size_t have;
};

/* A slot is NULL unless its descriptor is an open connection. The kernel hands closed numbers out
   again, so drop clears the slot. */
static struct Conn *g_conns[kMaxFds];

/* Puts head and body in one heap buffer so that a single send can cover both; `*size` counts both,
   while Content-Length counts the body alone. */
static char *make_response(size_t bytes, size_t *size)
{
    char head[160];
    const int n = snprintf(head, sizeof head,
                           "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; "
                           "charset=utf-8\r\nContent-Length: %zu\r\n\r\n",
                           bytes);
    char *r = malloc((size_t)n + bytes);
    if (r == NULL)
        exit(1);
    memcpy(r, head, (size_t)n);
    /* Every 64th byte is a newline: 128 bytes make two lines of 63 x's. */
    for (size_t i = 0; i < bytes; ++i)
        r[(size_t)n + i] = (i % 64 == 63) ? '\n' : 'x';
    *size = (size_t)n + bytes;
    return r;
}

static void drop(int ep, int fd)
{
    /* Deregisters while the descriptor is still open; after close the number could belong to
       another connection. */
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
    close(fd);
    free(g_conns[fd]);
    g_conns[fd] = NULL;
}

/* Answers every whole request in the buffer; -1 when the connection ends. */
static int serve(int fd, const char *response, size_t size)
{
    struct Conn *c = g_conns[fd];
    for (;;) {
        /* The length is never zero here, because a full buffer ends the connection below; a
           zero-length recv would return 0 and look like the peer closing. */
        const ssize_t got = recv(fd, c->in + c->have, sizeof c->in - c->have, 0);
        if (got == 0)
            return -1;
        /* EAGAIN means the socket is drained, and epoll will report it again when more arrives. */
        if (got < 0)
            return errno == EAGAIN ? 0 : -1;
        c->have += (size_t)got;
        char *end;
        /* Searches from the start of the buffer each time, so a blank line split between two reads
           is still found, and several requests in one read are each answered. */
        while ((end = memmem(c->in, c->have, "\r\n\r\n", 4)) != NULL) {
            size_t off = 0;
            while (off < size) { /* the socket buffer takes a short body at once */
                const ssize_t sent = send(fd, response + off, size - off, MSG_NOSIGNAL);
                if (sent < 0 && errno != EAGAIN)
                    return -1;
                /* On EAGAIN nothing is added and the loop tries again, so a response goes out
                   whole before the next one starts. */
                off += sent > 0 ? (size_t)sent : 0;
            }
            /* With 100 bytes held and the blank line at offset 36, `used` is 40 and the remaining
               60 bytes move to the front. */
            const size_t used = (size_t)(end + 4 - c->in);
            memmove(c->in, c->in + used, c->have - used);
            c->have -= used;
        }
        if (c->have == sizeof c->in)
            return -1;
    }
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: static_server BYTES SECONDS\n");
        return 2;
    }
    size_t size = 0;
    const char *response = make_response((size_t)atol(argv[1]), &size);
    const time_t until = time(NULL) + atol(argv[2]);

    const int lsn = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    setsockopt(lsn, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    /* The port is still zero from memset, so the kernel picks a free one and getsockname reads it
       back. */
    if (bind(lsn, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(lsn, 1024) != 0 ||
        getsockname(lsn, (struct sockaddr *)&addr, &len) != 0) {
        perror("static_server");
        return 1;
    }
    printf("port %d\n", ntohs(addr.sin_port));
    /* Stdout into a pipe is fully buffered; without the flush a parent waiting for the port would
       not see it. */
    fflush(stdout);

    const int ep = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = lsn};
    epoll_ctl(ep, EPOLL_CTL_ADD, lsn, &ev);
    struct epoll_event ready[256];
    while (time(NULL) < until) {
        /* The 500 ms timeout lets the loop check its end time even when no client is active. */
        const int n = epoll_wait(ep, ready, 256, 500);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == lsn) {
                int c;
                while ((c = accept4(lsn, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
                    if (c >= kMaxFds) {
                        close(c);
                        continue;
                    }
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    g_conns[c] = calloc(1, sizeof(struct Conn));
                    struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                }
            } else if (serve(fd, response, size) < 0) {
                drop(ep, fd);
            }
        }
    }
    return 0;
}
