/*
 * Run as /init under a deterministic instruction count: what 4 KiB of
 * generator output costs through getrandom against a 4 KiB read of
 * /dev/zero in the same run. Each figure is the least of several runs, read
 * from the timebase (0.4 ticks per guest instruction under the count), and
 * printed through /dev/kmsg, as no console exists; the figures are shown,
 * not checked. init exits with 0, or with the number of the failed step.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define RUNS 8
#define LEN 4096

static unsigned long timebase(void)
{
    unsigned long tb;
    __asm__ __volatile__("mfspr %0, 268" : "=r"(tb));
    return tb;
}

static unsigned char buf[LEN];

static int report(int kmsg, const char *what, unsigned long ticks)
{
    char line[128];
    unsigned long centi = ticks * 250;
    int n = snprintf(line, sizeof line, "chardev_bench: %s: %lu.%02lu instructions\n", what, centi / 100, centi % 100);
    return write(kmsg, line, (size_t)n) == n;
}

int main(void)
{
    if (mknod("/dev/kmsg", S_IFCHR | 0600, makedev(1, 11)) || mknod("/dev/zero", S_IFCHR | 0600, makedev(1, 5)))
        _exit(1);
    int kmsg = open("/dev/kmsg", O_WRONLY);
    int zero = open("/dev/zero", O_RDONLY);
    if (kmsg < 0 || zero < 0)
        _exit(2);
    unsigned long best_random = ~0ul, best_zero = ~0ul;
    for (int run = 0; run < RUNS; run++) {
        unsigned long t0 = timebase();
        ssize_t got = getrandom(buf, LEN, GRND_INSECURE);
        unsigned long t1 = timebase();
        if (got != LEN)
            _exit(3);
        if (t1 - t0 < best_random)
            best_random = t1 - t0;
        t0 = timebase();
        got = read(zero, buf, LEN);
        t1 = timebase();
        if (got != LEN)
            _exit(4);
        if (t1 - t0 < best_zero)
            best_zero = t1 - t0;
    }
    if (!report(kmsg, "getrandom of 4096 bytes", best_random) || !report(kmsg, "read of 4096 bytes from /dev/zero", best_zero))
        _exit(5);
    _exit(0);
}
