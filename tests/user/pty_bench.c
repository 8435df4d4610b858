/*
 * Run as /init under a deterministic instruction count: what 4 KiB cost
 * through a pseudo-terminal pair in raw mode (the master's write, the flip
 * buffer, the slave's discipline and its read) against the same bytes
 * through a pipe in the same run. Each figure is the least of several runs,
 * read from the timebase (0.4 ticks per guest instruction under the count)
 * and printed on the console after the runs; the figures are shown, not
 * checked. init exits with 0, or with the number of the failed step.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#define RUNS 8
#define CHUNK 4096

static unsigned long timebase(void)
{
    unsigned long tb;
    __asm__ __volatile__("mfspr %0, 268" : "=r"(tb));
    return tb;
}

static char data[CHUNK], sink[CHUNK];

/* Writes the chunk to wfd and reads it back whole from rfd: the ticks. */
static unsigned long one_run(int wfd, int rfd)
{
    unsigned long t0 = timebase();
    if (write(wfd, data, CHUNK) != CHUNK)
        _exit(5);
    size_t got = 0;
    while (got < CHUNK) {
        ssize_t n = read(rfd, sink + got, CHUNK - got);
        if (n <= 0)
            _exit(6);
        got += (size_t)n;
    }
    unsigned long t1 = timebase();
    if (memcmp(sink, data, CHUNK))
        _exit(7);
    return t1 - t0;
}

static void report(int fd, const char *what, unsigned long ticks)
{
    char text[128];
    int n = snprintf(text, sizeof text, "pty_bench: %s: %lu instructions per 4 KiB\n", what, ticks * 5 / 2);
    (void)!write(fd, text, (size_t)n);
}

int main(void)
{
    int con = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (con < 0)
        _exit(1);
    mkdir("/dev/pts", 0755);
    if (mount("devpts", "/dev/pts", "devpts", 0, 0))
        _exit(2);
    struct stat st;
    if (stat("/dev/ptmx", &st) != 0)
        mknod("/dev/ptmx", S_IFCHR | 0666, makedev(5, 2));
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0 || grantpt(m) || unlockpt(m))
        _exit(3);
    int s = open(ptsname(m), O_RDWR | O_NOCTTY);
    struct termios t;
    if (s < 0 || tcgetattr(s, &t))
        _exit(4);
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    int p[2];
    if (pipe(p))
        _exit(8);
    for (int i = 0; i < CHUNK; i++)
        data[i] = (char)(i * 7 + 1);

    unsigned long best_pty = ~0ul, best_pipe = ~0ul;
    for (int run = 0; run < RUNS; run++) {
        unsigned long t = one_run(m, s);
        if (t < best_pty)
            best_pty = t;
        t = one_run(p[1], p[0]);
        if (t < best_pipe)
            best_pipe = t;
    }
    report(con, "through a raw pseudo-terminal pair", best_pty);
    report(con, "through a pipe", best_pipe);
    _exit(0);
}
