/*
 * Run as /init (TAP): the watermark boost of a node where reclaim is
 * hopeless. The board has no swap and, from an initramfs, no page cache
 * that reclaim could free, so once a child filling anonymous memory has
 * been taken by the OOM killer, kswapd has failed enough runs to count the
 * node hopeless (the memory report says "all_unreclaimable? yes"). Pipes
 * filled and every other one closed then leave unmovable holes, smaller
 * than a pageblock, that a second child filling anonymous memory must take
 * from: a fragmenting fallback, which boosts the zone's watermarks by 8 MB.
 * No kswapd run will lower that boost on a hopeless node, so the wake-up
 * drops it: the child goes on down to free memory between the real min
 * watermark and the boosted one, the memory report the system-request key
 * prints shows a boost of 0, and init forks there.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tap.h"

#define PAGE 4096ul
#define CHUNK (1ul << 20)          /* anonymous memory is taken a megabyte at a time */
#define PIPE_BYTES (1 << 20)       /* each pipe holds 256 pages */
#define PIPES 24                   /* every other one closed: 12 MB of holes */
#define ATTEMPTS 3                 /* children taken by the OOM killer at most */
#define BOOST_KB (2048ul * 4)      /* one pageblock of boost, the least a fallback adds */
#define MARGIN_KB 3072ul           /* where the second child stops, above the real min */
#define FILL_WAIT_MS 60000

/* The zone's line of the memory report, and whether the node is hopeless. */
struct mem_report {
    unsigned long free_kb, boost_kb, min_kb, low_kb, high_kb;
    int hopeless, found;
};

static int kmsg = -1;

static void set_up(void)
{
    mkdir("/proc", 0555);
    if (mount("proc", "/proc", "proc", 0, NULL) != 0 && errno != EBUSY)
        tap_diag("mount /proc: %s", strerror(errno));
    if (mknod("/dev/kmsg", S_IFCHR | 0600, makedev(1, 11)) != 0 && errno != EEXIST)
        tap_diag("mknod /dev/kmsg: %s", strerror(errno));
    kmsg = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
}

/* One record's text, after "prefix,seq,usec,flags;". */
static const char *record_text(char *rec)
{
    char *semi = strchr(rec, ';');
    return semi ? semi + 1 : rec;
}

/* Asks the system-request key for the memory report and reads it back from
 * the kernel log. */
static struct mem_report memory_report(void)
{
    struct mem_report r = {0};
    lseek(kmsg, 0, SEEK_END);
    int fd = open("/proc/sysrq-trigger", O_WRONLY);
    if (fd < 0 || write(fd, "m", 1) != 1)
        tap_diag("sysrq-trigger: %s", strerror(errno));
    close(fd);
    char rec[2048];
    ssize_t n;
    while ((n = read(kmsg, rec, sizeof rec - 1)) > 0) {
        rec[n] = '\0';
        const char *text = record_text(rec);
        if (strstr(text, "all_unreclaimable? yes"))
            r.hopeless = 1;
        if (sscanf(text, "Normal free:%lukB boost:%lukB min:%lukB low:%lukB high:%lukB", &r.free_kb, &r.boost_kb,
                   &r.min_kb, &r.low_kb, &r.high_kb) == 5)
            r.found = 1;
    }
    return r;
}

static unsigned long mem_free_kb(void)
{
    char buf[4096];
    int fd = open("/proc/meminfo", O_RDONLY);
    ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    const char *line = strstr(buf, "MemFree:");
    return line ? strtoul(line + 8, NULL, 10) : 0;
}

/* Takes anonymous memory until free memory is at most stop_kb (0: until the
 * process is killed), then tells `ready` and waits to be killed. */
static _Noreturn void fill(unsigned long stop_kb, int ready)
{
    alarm(0);
    for (;;) {
        if (stop_kb && mem_free_kb() <= stop_kb)
            break;
        char *p = mmap(NULL, CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            _exit(2);
        for (unsigned long off = 0; off < CHUNK; off += PAGE) {
            p[off] = 1;
            if (stop_kb && off % (64 * PAGE) == 0 && mem_free_kb() <= stop_kb)
                break;
        }
    }
    if (ready >= 0 && write(ready, "r", 1) != 1)
        _exit(3);
    for (;;)
        pause();
}

/* A child filling memory until the OOM killer takes it; its wait status. */
static int fill_until_killed(void)
{
    pid_t pid = fork();
    if (pid == 0)
        fill(0, -1);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) == -1 && errno == EINTR)
        ;
    return pid > 0 ? status : -1;
}

/* Fills memory until the node is hopeless: the OOM killer acts, then the
 * report counts the node unreclaimable. */
static void check_hopeless(void)
{
    int status = -1, attempt = 0;
    struct mem_report r = {0};
    do {
        status = fill_until_killed();
        r = memory_report();
    } while (++attempt < ATTEMPTS && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && !r.hopeless);
    tap_ok(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, "a child filling anonymous memory is killed (status %#x)",
           (unsigned)status);
    if (!tap_ok(r.found && r.hopeless, "then the memory report counts the node hopeless (all_unreclaimable? yes)"))
        tap_diag("after %d children: report %s, hopeless %d", attempt, r.found ? "read" : "not found", r.hopeless);
}

/* Pipes filled with unmovable pages, every other one then closed: holes
 * smaller than a pageblock in unmovable pageblocks. The open ones are kept. */
static void make_unmovable_holes(int *kept)
{
    int full = 0;
    for (int i = 0; i < PIPES; i++) {
        int p[2];
        if (pipe2(p, O_NONBLOCK) != 0)
            break;
        fcntl(p[1], F_SETPIPE_SZ, PIPE_BYTES);
        static char bytes[PIPE_BYTES];
        ssize_t n, total = 0;
        while ((n = write(p[1], bytes, sizeof bytes)) > 0)
            total += n;
        full += total == PIPE_BYTES;
        close(p[1]);
        if (i % 2)
            close(p[0]);
        else
            kept[i / 2] = p[0];
    }
    tap_ok(full == PIPES, "%d pipes of 1 MB filled, every other one closed (%d full)", PIPES, full);
}

/* Waits for the filling child's word; 0 when it came. */
static int wait_ready(int ready)
{
    struct pollfd pfd = {ready, POLLIN, 0};
    char c;
    if (poll(&pfd, 1, FILL_WAIT_MS) != 1 || read(ready, &c, 1) != 1)
        return -1;
    return 0;
}

static int fork_and_reap(void)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int status = -1;
    while (pid > 0 && waitpid(pid, &status, 0) == -1 && errno == EINTR)
        ;
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void check_boost_dropped(void)
{
    struct mem_report before = memory_report();
    unsigned long real_min = before.min_kb - before.boost_kb;
    unsigned long stop_kb = real_min + MARGIN_KB;
    int p[2];
    if (pipe(p) != 0)
        p[0] = p[1] = -1;
    pid_t filler = fork();
    if (filler == 0) {
        close(p[0]);
        fill(stop_kb, p[1]);
    }
    close(p[1]);
    int reached = filler > 0 && wait_ready(p[0]) == 0;
    if (!tap_ok(reached, "a second child fills memory down to %lu kB free, above the real min of %lu kB", stop_kb,
                real_min))
        tap_diag("MemFree %lu kB: the child was stopped first", mem_free_kb());
    struct mem_report r = memory_report();
    unsigned long boosted_min = real_min + BOOST_KB;
    if (!tap_ok(r.found && r.boost_kb == 0 && r.free_kb > real_min && r.free_kb < boosted_min,
                "the memory report shows boost 0 with free memory between the real and the boosted min"))
        tap_diag("free %lu kB, boost %lu kB, min %lu kB (real %lu, boosted %lu)", r.free_kb, r.boost_kb, r.min_kb,
                 real_min, boosted_min);
    tap_ok(r.hopeless, "the node is still hopeless");
    tap_ok(fork_and_reap(), "init forks a child there, which exits 0");
    if (filler > 0) {
        kill(filler, SIGKILL);
        while (waitpid(filler, NULL, 0) == -1 && errno == EINTR)
            ;
    }
    close(p[0]);
}

int main(void)
{
    tap_plan(8);
    tap_timeout(90);
    set_up();
    tap_ok(kmsg >= 0, "/dev/kmsg opened for the memory report");
    check_hopeless();
    int kept[PIPES / 2];
    make_unmovable_holes(kept);
    check_boost_dropped();
    return tap_done();
}
