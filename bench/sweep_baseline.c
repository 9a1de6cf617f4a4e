/* The same reads as quentard's status sweep, made by hand through the
 * library by the smallest C host: every INTERVAL seconds the 23 items of
 * block 2, each followed by the unit, raw value and name accessors, as a
 * host that shows them would. service_bench.py runs it beside quentard and
 * measures both from outside (CPU of the process over a window); the
 * program prints "ready" once connected and, on SIGTERM, the count and the
 * median duration of its sweeps:
 *   sweeps N median_us D
 * With EVENT_BYTES it also listens on a loopback port ("ready port P") and
 * after each sweep writes one event of that many bytes to every connection
 * taken so far, with one send each: the least a service can do for its open
 * pages, what quentard's pages are measured against.
 *
 *   sweep_baseline HOST PORT INTERVAL [EVENT_BYTES]
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quentardll.h"

enum { kItems = 23, kMaxSweeps = 1 << 16, kMaxPages = 1024 };

static volatile sig_atomic_t g_stop = 0;
static double g_durations[kMaxSweeps];

static void on_term(int sig)
{
    (void)sig;
    g_stop = 1;
}

static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int by_value(const void *a, const void *b)
{
    const double x = *(const double *)a;
    const double y = *(const double *)b;
    return (x > y) - (x < y);
}

/* A non-blocking loopback listener on any free port, or -1. */
static int listen_loopback(int *port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, kMaxPages) != 0 ||
        getsockname(fd, (struct sockaddr *)&a, &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

/* One event to every page: "event: status\ndata: x...x\n\n", `size` bytes. */
static void send_events(int listener, int *pages, int *count, const char *event, size_t size)
{
    int fd;
    while (*count < kMaxPages && (fd = accept(listener, NULL, NULL)) >= 0)
        pages[(*count)++] = fd; /* its request stays unread: it asks for nothing else */
    for (int i = 0; i < *count; ++i)
        if (send(pages[i], event, size, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            /* a page that does not keep up loses the event */
        }
}

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: sweep_baseline HOST PORT INTERVAL [EVENT_BYTES]\n");
        return 2;
    }
    const size_t event_size = argc == 5 ? (size_t)atol(argv[4]) : 0;
    char *event = NULL;
    int listener = -1;
    int listen_port = 0;
    static int pages[kMaxPages];
    int page_count = 0;
    if (event_size > 0) {
        static const char head[] = "event: status\ndata: ";
        if (event_size < sizeof head + 2 || (event = malloc(event_size)) == NULL ||
            (listener = listen_loopback(&listen_port)) < 0) {
            fprintf(stderr, "sweep_baseline: cannot serve events of %zu bytes\n", event_size);
            return 1;
        }
        memset(event, 'x', event_size);
        memcpy(event, head, sizeof head - 1);
        event[event_size - 2] = '\n';
        event[event_size - 1] = '\n';
    }
    const double interval = atof(argv[3]);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, NULL);
    if (ConnectToQuentar(argv[1], atoi(argv[2])) < 0) {
        fprintf(stderr, "sweep_baseline: no controller at %s:%s\n", argv[1], argv[2]);
        return 1;
    }
    if (listener >= 0)
        printf("ready port %d\n", listen_port);
    else
        printf("ready\n");
    fflush(stdout);

    size_t sweeps = 0;
    size_t sink = 0;
    double next = now_s();
    while (!g_stop) {
        const double start = now_s();
        for (int item = 0; item < kItems; ++item) {
            const char *value = GetQFieldByBlock(2, item);
            sink += strlen(value) + strlen(GetLastQFieldSufx()) + (size_t)GetLastQrawDat() +
                    (GetLastQFieldName() != NULL);
        }
        if (sweeps < kMaxSweeps)
            g_durations[sweeps] = now_s() - start;
        ++sweeps;
        if (listener >= 0)
            send_events(listener, pages, &page_count, event, event_size);
        next += interval;
        const double wait = next - now_s();
        if (wait > 0) {
            struct timespec t = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
            nanosleep(&t, NULL); /* a SIGTERM ends it early */
        } else {
            next = now_s();
        }
    }
    const size_t n = sweeps < kMaxSweeps ? sweeps : kMaxSweeps;
    qsort(g_durations, n, sizeof g_durations[0], by_value);
    printf("sweeps %zu median_us %.1f sink %zu\n", sweeps, n > 0 ? g_durations[n / 2] * 1e6 : 0.0,
           sink % 10);
    DisconnectQuentar();
    for (int i = 0; i < page_count; ++i)
        close(pages[i]);
    if (listener >= 0)
        close(listener);
    free(event);
    return 0;
}
