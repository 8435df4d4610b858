/*
 * Run as /init under a deterministic instruction count: what reading
 * /proc/self/stat and listing /proc cost in guest instructions, with 64
 * processes alive (init and 63 children waiting on a pipe). Each figure is
 * the least of several runs, read from the timebase (0.4 ticks per guest
 * instruction under the count) and printed on the console; the figures are
 * shown, not checked. init exits with 0, or with the number of the failed
 * step.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define RUNS 8
#define CHILDREN 63

static unsigned long timebase(void)
{
    unsigned long tb;
    __asm__ __volatile__("mfspr %0, 268" : "=r"(tb));
    return tb;
}

static void report(int fd, const char *what, unsigned long ticks)
{
    char text[128];
    unsigned long centi = ticks * 250;
    int n = snprintf(text, sizeof text, "proc_bench: %s: %lu.%02lu instructions\n", what, centi / 100, centi % 100);
    (void)!write(fd, text, (size_t)n);
}

int main(void)
{
    int con = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (con < 0)
        _exit(1);
    mkdir("/proc", 0555);
    if (mount("proc", "/proc", "proc", 0, 0))
        _exit(2);
    int p[2];
    if (pipe(p))
        _exit(3);
    for (int i = 0; i < CHILDREN; i++) {
        pid_t pid = fork();
        if (pid < 0)
            _exit(4);
        if (pid == 0) {
            char c;
            close(p[1]);
            (void)!read(p[0], &c, 1);
            _exit(0);
        }
    }
    close(p[0]);

    static char buf[1024];
    unsigned long best_stat = ~0ul, best_list = ~0ul;
    int entries = 0;
    for (int run = 0; run < RUNS; run++) {
        unsigned long t0 = timebase();
        int fd = open("/proc/self/stat", O_RDONLY);
        ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf);
        if (fd >= 0)
            close(fd);
        unsigned long t1 = timebase();
        if (n <= 0)
            _exit(5);
        if (t1 - t0 < best_stat)
            best_stat = t1 - t0;

        t0 = timebase();
        DIR *d = opendir("/proc");
        if (!d)
            _exit(6);
        int count = 0;
        while (readdir(d))
            count++;
        closedir(d);
        t1 = timebase();
        if (t1 - t0 < best_list)
            best_list = t1 - t0;
        entries = count;
    }
    if (entries < CHILDREN + 1)
        _exit(7);
    report(con, "open, read and close of /proc/self/stat", best_stat);
    report(con, "listing /proc with 64 processes", best_list);

    close(p[1]);
    for (int i = 0; i < CHILDREN; i++)
        if (wait(0) < 0)
            _exit(8);
    _exit(0);
}
