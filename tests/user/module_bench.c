/*
 * Run as /init under a deterministic instruction count: what loading and
 * unloading the dummy network device module costs, finit_module of
 * /lib/modules/dummy.ko with its one default device and delete_module of
 * it. Each figure is the least of several runs, read from the timebase (0.4
 * ticks per guest instruction under the count) and printed on the console
 * after the runs; the figures are shown, not checked. init exits with 0, or
 * with the number of the failed step.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#define RUNS 4

static unsigned long timebase(void)
{
    unsigned long tb;
    __asm__ __volatile__("mfspr %0, 268" : "=r"(tb));
    return tb;
}

static void report(int fd, const char *what, unsigned long ticks)
{
    char text[128];
    int n = snprintf(text, sizeof text, "module_bench: %s: %lu instructions\n", what, ticks * 5 / 2);
    (void)!write(fd, text, (size_t)n);
}

int main(void)
{
    int con = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (con < 0)
        _exit(1);
    unsigned long best_load = ~0ul, best_unload = ~0ul;
    for (int run = 0; run < RUNS; run++) {
        int fd = open("/lib/modules/dummy.ko", O_RDONLY);
        if (fd < 0)
            _exit(2);
        unsigned long t0 = timebase();
        long ret = syscall(SYS_finit_module, fd, "", 0);
        unsigned long t1 = timebase();
        close(fd);
        if (ret != 0)
            _exit(3);
        if (t1 - t0 < best_load)
            best_load = t1 - t0;
        t0 = timebase();
        ret = syscall(SYS_delete_module, "dummy", O_NONBLOCK);
        t1 = timebase();
        if (ret != 0)
            _exit(4);
        if (t1 - t0 < best_unload)
            best_unload = t1 - t0;
    }
    report(con, "finit_module of dummy.ko", best_load);
    report(con, "delete_module of dummy", best_unload);
    _exit(0);
}
