/*
 * /sbin/init of the flash measurements (usr/flash/measure): it reports, as
 * "flash_measure:" lines on the console, what the board spends on its flash
 * root and writable layer, and restarts the board. Times are read from the
 * timebase and from clock_gettime(CLOCK_MONOTONIC); under QEMU's
 * deterministic instruction count the script turns them into instructions,
 * with the factor this program measures first.
 *
 * - "timebase at start T": the timebase at main's first statement.
 * - "loop N instructions: ticks T ns S": the fewest timebase ticks and
 *   nanoseconds of N runs of a one-instruction loop (bdnz), over five tries
 *   (a timer interrupt lands in some of them).
 * - "timebase around the mark B A": two timebase reads around a line
 *   written to the kernel log, which places the log's time stamps in guest
 *   time since the board's reset.
 * - "mount TYPE SOURCE: ns S (errno E)": mount(2) of the writable layer on
 *   /overlay (UBIFS on ubi0:rootfs_data when the root is a UBI volume, else
 *   JFFS2 on the "rootfs_data" partition, which must hold JFFS2 already).
 * - "read PATH pass P: BYTES bytes ns S": each of two whole reads of the
 *   lower files named "measure_read=PATH,PATH" on the command line, the
 *   first the file's first read since the boot, the second from the cache.
 * - "wrote BYTES bytes ns S": with "measure_write=BYTES", a file of that
 *   many incompressible bytes written to /overlay in 4 KiB writes and
 *   fsync'd; then nothing else touches the flash before the restart.
 * - with "measure_settle", two seconds of sleep before the end, in which
 *   the file systems' background work (erasing blocks that JFFS2 found
 *   without a clean marker, say) gets done.
 * - "done", then reboot(2).
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "file_text.h"
#include "noise.h"
#include "timebase.h"

#define LOOP_RUNS 10000000u
#define LOOP_TRIES 5
#define WRITE_CHUNK 4096

static unsigned long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000000000ull + (unsigned long long)ts.tv_nsec;
}

/* runs instructions of one bdnz each, between two timebase reads. */
static void loop(unsigned runs, unsigned long long *ticks, unsigned long long *ns)
{
    unsigned long long n0 = now_ns(), t0 = timebase();
    __asm__ __volatile__("mtctr %0\n1:\tbdnz 1b" : : "r"(runs) : "ctr");
    unsigned long long t1 = timebase(), n1 = now_ns();
    *ticks = t1 - t0;
    *ns = n1 - n0;
}

/* The kernel log mark between two timebase reads, through a node of the
 * kernel log on /tmp (the root is read-only). */
static void mark(void)
{
    if (mknod("/tmp/kmsg", S_IFCHR | 0600, makedev(1, 11)) != 0 && errno != EEXIST)
        printf("flash_measure: mknod /tmp/kmsg: %s\n", strerror(errno));
    int fd = open("/tmp/kmsg", O_WRONLY);
    unlink("/tmp/kmsg");
    if (fd < 0) {
        printf("flash_measure: open /tmp/kmsg: %s\n", strerror(errno));
        return;
    }
    static const char line[] = "flash_measure: mark\n";
    unsigned long long before = timebase();
    ssize_t n = write(fd, line, sizeof line - 1);
    unsigned long long after = timebase();
    close(fd);
    if (n == (ssize_t)sizeof line - 1)
        printf("flash_measure: timebase around the mark %llu %llu\n", before, after);
}

static void timed_mount(const char *source, const char *type)
{
    unsigned long long t0 = now_ns();
    int err = mount(source, "/overlay", type, 0, NULL) ? errno : 0;
    unsigned long long t1 = now_ns();
    printf("flash_measure: mount %s %s: ns %llu (errno %d)\n", type, source, t1 - t0, err);
}

static char buf[65536];

/* One whole read of path; its bytes, or -1. */
static long read_all(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long total = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        total += n;
    close(fd);
    return n < 0 ? -1 : total;
}

static void timed_reads(const char *list)
{
    char paths[256];
    snprintf(paths, sizeof paths, "%s", list);
    paths[strcspn(paths, " \n")] = '\0';
    for (char *path = strtok(paths, ","); path; path = strtok(NULL, ",")) {
        for (int pass = 1; pass <= 2; pass++) {
            unsigned long long t0 = now_ns();
            long bytes = read_all(path);
            unsigned long long t1 = now_ns();
            printf("flash_measure: read %s pass %d: %ld bytes ns %llu\n", path, pass, bytes, t1 - t0);
        }
    }
}

static void timed_write(unsigned long bytes)
{
    unsigned long long t0 = now_ns();
    int fd = open("/overlay/measure-file", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int bad = fd < 0;
    for (unsigned long at = 0; at < bytes && !bad; at += WRITE_CHUNK) {
        size_t n = bytes - at < WRITE_CHUNK ? bytes - at : WRITE_CHUNK;
        noise(buf, n, (unsigned)(at / WRITE_CHUNK) + 1);
        bad = write(fd, buf, n) != (ssize_t)n;
    }
    if (!bad && fsync(fd))
        bad = 1;
    if (fd >= 0 && close(fd))
        bad = 1;
    unsigned long long t1 = now_ns();
    if (bad)
        printf("flash_measure: write failed: %s\n", strerror(errno));
    else
        printf("flash_measure: wrote %lu bytes ns %llu\n", bytes, t1 - t0);
}

int main(void)
{
    unsigned long long start = timebase();
    printf("flash_measure: timebase at start %llu\n", start);

    unsigned long long best_ticks = ~0ull, best_ns = ~0ull;
    for (int i = 0; i < LOOP_TRIES; i++) {
        unsigned long long ticks, ns;
        loop(LOOP_RUNS, &ticks, &ns);
        if (ticks < best_ticks)
            best_ticks = ticks;
        if (ns < best_ns)
            best_ns = ns;
    }
    printf("flash_measure: loop %u instructions: ticks %llu ns %llu\n", LOOP_RUNS, best_ticks, best_ns);

    if (mount("proc", "/proc", "proc", 0, NULL))
        printf("flash_measure: mount /proc: %s\n", strerror(errno));
    if (mount("sysfs", "/sys", "sysfs", 0, NULL))
        printf("flash_measure: mount /sys: %s\n", strerror(errno));
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"))
        printf("flash_measure: mount /tmp: %s\n", strerror(errno));
    mark();

    if (access("/sys/class/ubi/ubi0", F_OK) == 0)
        timed_mount("ubi0:rootfs_data", "ubifs");
    else
        timed_mount("mtd:rootfs_data", "jffs2");

    static char cmdline[sizeof text];
    snprintf(cmdline, sizeof cmdline, "%s", read_text("/proc/cmdline"));
    const char *reads = strstr(cmdline, "measure_read=");
    if (reads)
        timed_reads(reads + strlen("measure_read="));
    const char *writes = strstr(cmdline, "measure_write=");
    if (writes)
        timed_write(strtoul(writes + strlen("measure_write="), NULL, 0));
    if (strstr(cmdline, "measure_settle"))
        sleep(2);

    printf("flash_measure: done\n");
    fflush(stdout);
    reboot(RB_AUTOBOOT);
    return 1;
}
