/*
 * Run as /init under a deterministic instruction count: what a byte costs
 * written to /dev/console (output processing in the line discipline and
 * transmission by the 8250 driver) against the same bytes written to a
 * pipe in the same run. Each figure is the least of several runs of one
 * 64-byte line, read from the timebase (0.4 ticks per guest instruction
 * under the count) and printed per byte on the console after the runs; the
 * figures are shown, not checked. init exits with 0, or with the number of
 * the failed step.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define RUNS 8

static unsigned long timebase(void)
{
    unsigned long tb;
    __asm__ __volatile__("mfspr %0, 268" : "=r"(tb));
    return tb;
}

static const char line[] = "# console_bench: 64 bytes of console output, ending in newline.\n";

static void report(int fd, const char *what, unsigned long ticks, size_t bytes)
{
    char text[128];
    unsigned long centi = ticks * 250 / bytes;
    int n = snprintf(text, sizeof text, "console_bench: %s: %lu.%02lu instructions per byte\n", what, centi / 100,
                     centi % 100);
    (void)!write(fd, text, (size_t)n);
}

int main(void)
{
    _Static_assert(sizeof line - 1 == 64, "one 64-byte line");
    int con = open("/dev/console", O_WRONLY | O_NOCTTY);
    int p[2];
    if (con < 0)
        _exit(1);
    if (pipe(p))
        _exit(2);
    const size_t len = sizeof line - 1;
    char sink[64];
    unsigned long best_console = ~0ul, best_pipe = ~0ul;
    for (int run = 0; run < RUNS; run++) {
        unsigned long t0 = timebase();
        ssize_t n = write(con, line, len);
        unsigned long t1 = timebase();
        if (n != (ssize_t)len)
            _exit(3);
        if (t1 - t0 < best_console)
            best_console = t1 - t0;
        t0 = timebase();
        n = write(p[1], line, len);
        t1 = timebase();
        if (n != (ssize_t)len || read(p[0], sink, sizeof sink) != (ssize_t)len)
            _exit(4);
        if (t1 - t0 < best_pipe)
            best_pipe = t1 - t0;
    }
    report(con, "write to /dev/console", best_console, len);
    report(con, "write to a pipe", best_pipe, len);
    _exit(0);
}
