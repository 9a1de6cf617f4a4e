/* The same reads as quentard's status sweep, made by hand through the
 * library by the smallest C host: every INTERVAL seconds the 23 items of
 * block 2, each followed by the unit, raw value and name accessors, as a
 * host that shows them would. service_bench.py runs it beside quentard and
 * measures both from outside (CPU of the process over a window); the
 * program prints "ready" once connected and, on SIGTERM, the count and the
 * median duration of its sweeps:
 *   sweeps N median_us D
 *
 *   sweep_baseline HOST PORT INTERVAL
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quentardll.h"

enum { kItems = 23, kMaxSweeps = 1 << 16 };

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

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: sweep_baseline HOST PORT INTERVAL\n");
        return 2;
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
    return 0;
}
