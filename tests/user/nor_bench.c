/*
 * Run as /init under a deterministic instruction count: guest instructions
 * per MiB read from the board's NOR flash through /dev/mtdblock0 (its page
 * cache dropped before each read), against /dev/mtd0 and a tmpfs file in the
 * same run. Each figure is the least of several runs, read from the
 * timebase (0.4 ticks per guest instruction under the count), and printed
 * through /dev/kmsg; the figures are shown, not checked. init exits with 0,
 * or with the number of the failed step.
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

#define RUNS 3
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
    int n = snprintf(line, sizeof line, "nor_bench: %s: %lu.%02lu instructions\n", what, centi / 100, centi % 100);
    return write(kmsg, line, (size_t)n) == n;
}

/* The least time of RUNS reads of one MiB at offset 0; drop empties the
 * block device's cache before each. */
static unsigned long best_read(int fd, void *buf, int drop)
{
    unsigned long best = ~0ul;
    for (int run = 0; run < RUNS; run++) {
        if (drop && ioctl(fd, BLK_IOC_FLUSH, 0))
            _exit(9);
        unsigned long t0 = timebase();
        ssize_t got = pread(fd, buf, MIB, 0);
        unsigned long t1 = timebase();
        if (got != MIB)
            _exit(10);
        if (t1 - t0 < best)
            best = t1 - t0;
    }
    return best;
}

int main(void)
{
    mount("tmpfs", "/tmp", "tmpfs", 0, 0);
    mkdir("/dev", 0755);
    if (mknod("/dev/kmsg", S_IFCHR | 0600, makedev(1, 11)) ||
        mknod("/dev/mtd0", S_IFCHR | 0600, makedev(90, 0)) ||
        mknod("/dev/mtdblock0", S_IFBLK | 0600, makedev(31, 0)))
        _exit(1);
    int kmsg = open("/dev/kmsg", O_WRONLY);
    int blk = open("/dev/mtdblock0", O_RDONLY);
    int chr = open("/dev/mtd0", O_RDONLY);
    int file = open("/tmp/mib", O_RDWR | O_CREAT, 0600);
    void *buf = NULL;
    if (kmsg < 0 || blk < 0 || chr < 0 || file < 0 || posix_memalign(&buf, 4096, MIB))
        _exit(3);
    memset(buf, 0x5a, MIB);
    if (write(file, buf, MIB) != MIB)
        _exit(4);
    if (!report(kmsg, "read of 1 MiB from /dev/mtdblock0, cache dropped", best_read(blk, buf, 1)) ||
        !report(kmsg, "read of 1 MiB from /dev/mtd0", best_read(chr, buf, 0)) ||
        !report(kmsg, "read of 1 MiB from a tmpfs file", best_read(file, buf, 0)))
        _exit(5);
    return 0;
}
