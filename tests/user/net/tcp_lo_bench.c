/*
 * Run as /init under a deterministic instruction count: what one TCP
 * connection over lo costs. connect() to a listener of 127.0.0.1 (the
 * whole handshake runs within the call), accept() of the child, and the
 * close of both ends (the client's first, which leaves its TIME_WAIT
 * minisocket). Each figure is the least of several connections, read from
 * the timebase (0.4 ticks per guest instruction under the count), and
 * printed through /dev/kmsg, as no console exists; the figures are shown,
 * not checked. init exits with 0, or with the number of the failed step.
 */
#include "netcheck.h"

#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#define RUNS 16
#define PORT 5000

static unsigned long timebase(void)
{
    unsigned long tb;
    __asm__ __volatile__("mfspr %0, 268" : "=r"(tb));
    return tb;
}

static int report(int kmsg, const char *what, unsigned long ticks)
{
    char line[128];
    unsigned long centi = ticks * 250;
    int n = snprintf(line, sizeof line, "tcp_lo_bench: %s: %lu.%02lu instructions\n", what, centi / 100, centi % 100);
    return write(kmsg, line, (size_t)n) == n;
}

int main(void)
{
    if (mknod("/dev/kmsg", S_IFCHR | 0600, makedev(1, 11)))
        _exit(1);
    int kmsg = open("/dev/kmsg", O_WRONLY);
    if (kmsg < 0 || net_lo_ready())
        _exit(2);
    struct sockaddr_in sin = {AF_INET, htons(PORT), {htonl(INADDR_LOOPBACK)}, {0}};
    int l = socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0 || bind(l, (struct sockaddr *)&sin, sizeof sin) || listen(l, 16))
        _exit(3);
    unsigned long best_connect = ~0ul, best_accept = ~0ul, best_close = ~0ul;
    for (int run = 0; run < RUNS; run++) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        if (c < 0)
            _exit(4);
        unsigned long t0 = timebase();
        int err = connect(c, (struct sockaddr *)&sin, sizeof sin);
        unsigned long t1 = timebase();
        int a = accept(l, NULL, NULL);
        unsigned long t2 = timebase();
        if (err || a < 0)
            _exit(5);
        int e1 = close(c);
        int e2 = close(a);
        unsigned long t3 = timebase();
        if (e1 || e2)
            _exit(6);
        if (t1 - t0 < best_connect)
            best_connect = t1 - t0;
        if (t2 - t1 < best_accept)
            best_accept = t2 - t1;
        if (t3 - t2 < best_close)
            best_close = t3 - t2;
    }
    if (!report(kmsg, "connect over lo", best_connect) || !report(kmsg, "accept over lo", best_accept) ||
        !report(kmsg, "close of both ends over lo", best_close))
        _exit(7);
    _exit(0);
}
