/*
 * Run as /init with "testdisk=4" under a deterministic instruction count:
 * guest instructions per MiB read from /dev/testdisk0, buffered (the page
 * cache cold, then warm) and with O_DIRECT, against a MiB read from a tmpfs
 * file in the same run; and per 4 KiB and per 128 KiB O_DIRECT read of the
 * disk against the same reads of the tmpfs file. Each figure is the least of several runs, read from
 * the timebase (0.4 ticks per guest instruction under the count), and
 * printed through /dev/kmsg; the figures are shown, not checked. init exits
 * with 0, or with the number of the failed step.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "orvek/blkdev_abi.h"

#define RUNS 4
#define MIB (1 << 20)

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
    int n = snprintf(line, sizeof line, "blockdev_bench: %s: %lu.%02lu instructions\n", what, centi / 100,
                     centi % 100);
    return write(kmsg, line, (size_t)n) == n;
}

static int disk_major(void)
{
    static char text[4096];
    int fd = open("/proc/devices", O_RDONLY);
    ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    text[n > 0 ? n : 0] = '\0';
    const char *p = strstr(text, " testdisk\n");
    if (!p)
        return -1;
    while (p > text && p[-1] != '\n')
        p--;
    return atoi(p);
}

/* The least time of RUNS reads of len bytes at offset 0; drop empties the
 * device's cache before each. */
static unsigned long best_read(int fd, void *buf, size_t len, int drop)
{
    unsigned long best = ~0ul;
    for (int run = 0; run < RUNS; run++) {
        if (drop && ioctl(fd, BLK_IOC_FLUSH, 0))
            _exit(9);
        unsigned long t0 = timebase();
        ssize_t got = pread(fd, buf, len, 0);
        unsigned long t1 = timebase();
        if (got != (ssize_t)len)
            _exit(10);
        if (t1 - t0 < best)
            best = t1 - t0;
    }
    return best;
}

int main(void)
{
    mount("proc", "/proc", "proc", 0, 0);
    mount("tmpfs", "/tmp", "tmpfs", 0, 0);
    if (mknod("/dev/kmsg", S_IFCHR | 0600, makedev(1, 11)))
        _exit(1);
    int major = disk_major();
    if (major < 0 || mknod("/dev/testdisk0", S_IFBLK | 0600, makedev(major, 0)))
        _exit(2);
    int kmsg = open("/dev/kmsg", O_WRONLY);
    int disk = open("/dev/testdisk0", O_RDWR);
    int direct = open("/dev/testdisk0", O_RDONLY | O_DIRECT);
    int file = open("/tmp/mib", O_RDWR | O_CREAT, 0600);
    void *buf = NULL;
    if (kmsg < 0 || disk < 0 || direct < 0 || file < 0 || posix_memalign(&buf, 4096, MIB))
        _exit(3);
    memset(buf, 0x5a, MIB);
    if (write(file, buf, MIB) != MIB || pwrite(disk, buf, MIB, 0) != MIB || fsync(disk))
        _exit(4);
    if (!report(kmsg, "buffered read of 1 MiB from /dev/testdisk0, cache dropped", best_read(disk, buf, MIB, 1)) ||
        !report(kmsg, "buffered read of 1 MiB from /dev/testdisk0, cached", best_read(disk, buf, MIB, 0)) ||
        !report(kmsg, "O_DIRECT read of 1 MiB from /dev/testdisk0", best_read(direct, buf, MIB, 0)) ||
        !report(kmsg, "read of 1 MiB from a tmpfs file", best_read(file, buf, MIB, 0)))
        _exit(5);
    if (!report(kmsg, "O_DIRECT read of 4 KiB from /dev/testdisk0", best_read(direct, buf, 4096, 0)) ||
        !report(kmsg, "read of 4 KiB from a tmpfs file", best_read(file, buf, 4096, 0)) ||
        !report(kmsg, "O_DIRECT read of 128 KiB from /dev/testdisk0", best_read(direct, buf, 128 << 10, 0)) ||
        !report(kmsg, "read of 128 KiB from a tmpfs file", best_read(file, buf, 128 << 10, 0)))
        _exit(6);
    return 0;
}
