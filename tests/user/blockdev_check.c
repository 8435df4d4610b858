/*
 * Run as /init with "testdisk=4": the test disk as a program sees it. It
 * makes the nodes itself (by mknod, the major read from /proc/devices),
 * writes the sgdisk image /disk.img to testdisk0, has the table rescanned,
 * and checks /proc/partitions, each partition's start, size and uevent in
 * sysfs, the ioctls, an exclusive open, and that direct, buffered and
 * mapped views of a partition agree. Reported in TAP.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "orvek/blkdev_abi.h"
#include "orvek/capability_abi.h"
#include "file_text.h"
#include "tap.h"


/* Builds one chain of results in which each stage feeds the next. The major that disk_major finds
   numbers the nodes, the image written through the whole-disk descriptor supplies the table the
   rescan reads, and the partitions that appear are then compared with fixed figures. Descriptor p2
   on partition 2 carries the ioctls, the data views and the closing permission test. Privilege is
   given up last, because drop_admin leaves no way to take it back. */
static int disk_major(void)
{
    const char *t = read_text("/proc/devices");
    const char *b = strstr(t, "Block devices:");
    /* Searching from the block heading skips a character device of the same name; the space and
       newline around the name make it match whole. */
    const char *p = b ? strstr(b, " testdisk\n") : NULL;
    if (!p)
        return -1;
    /* Back to the start of the line, so that atoi reads the number before the name: "253 testdisk"
       gives 253. */
    while (p > b && p[-1] != '\n')
        p--;
    return atoi(p);
}

static int copy_image(const char *from, int to)
{
    static char buf[65536];
    int in = open(from, O_RDONLY);
    ssize_t n;
    long total = 0;
    if (in < 0)
        return -1;
    while ((n = read(in, buf, sizeof buf)) > 0) {
        if (write(to, buf, n) != n) {
            close(in);
            return -1;
        }
        total += n;
    }
    close(in);
    /* A read error ends the loop just as end of file does, so the exact total of 4 MiB (4194304
       bytes) is what exposes a short copy. The fsync puts the table on the disk before the caller
       rescans. */
    return total == 4 << 20 && fsync(to) == 0 ? 0 : -1;
}

static int drop_admin(void)
{
    struct user_cap_header header = {_ORVEK_CAPABILITY_VERSION_3, 0};
    struct user_cap_data data[2];
    unsigned int bit = 1u << (CAP_SYS_ADMIN % 32);
    if (syscall(SYS_capget, &header, data) != 0)
        return 0;
    /* The set spans two 32-bit words, hence the division for the word and the remainder for the
       bit. Clearing permitted too keeps the capability from being raised again. */
    data[CAP_SYS_ADMIN / 32].effective &= ~bit;
    data[CAP_SYS_ADMIN / 32].permitted &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

/* Returns 1 on a match. The diagnostic tells differing data from a failed read or write in the
   same condition. */
static int fill_check(const unsigned char *a, const unsigned char *b, size_t n)
{
    if (!memcmp(a, b, n))
        return 1;
    tap_diag("views differ");
    return 0;
}

int main(void)
{
    /* Must equal the number of results reported below. */
    tap_plan(17);
    tap_timeout(60);
    mount("proc", "/proc", "proc", 0, 0);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    int major = disk_major();
    tap_ok(major > 0, "/proc/devices lists the testdisk major (%d)", major);
    /* A node only records a number, so the partition nodes can exist before the rescan creates
       what they name. */
    tap_ok(mknod("/dev/testdisk0", S_IFBLK | 0600, makedev(major, 0)) == 0 &&
               mknod("/dev/testdisk0p1", S_IFBLK | 0600, makedev(major, 1)) == 0 &&
               mknod("/dev/testdisk0p2", S_IFBLK | 0600, makedev(major, 2)) == 0,
           "mknod the disk and its partitions");

    int disk = open("/dev/testdisk0", O_RDWR);
    tap_ok(disk >= 0 && copy_image("/disk.img", disk) == 0, "the sgdisk image written to testdisk0");
    tap_syscall_ok(ioctl(disk, BLK_IOC_RESCAN, 0), "BLK_IOC_RESCAN");
    const char *parts = read_text("/proc/partitions");
    char want1[80], want2[80];
    /* Sizes here count 1 KiB blocks: 2048 sectors of 512 bytes make 1024. */
    snprintf(want1, sizeof want1, "%4d  %7d %10u testdisk0p1\n", major, 1, 1024u);
    snprintf(want2, sizeof want2, "%4d  %7d %10u testdisk0p2\n", major, 2, 1024u);
    if (!tap_ok(strstr(parts, want1) && strstr(parts, want2), "/proc/partitions lists both partitions"))
        tap_diag("%s", parts);
    tap_ok(!strcmp(read_text("/sys/class/block/testdisk0p1/start"), "2048\n") &&
               !strcmp(read_text("/sys/class/block/testdisk0p2/start"), "4096\n") &&
               !strcmp(read_text("/sys/class/block/testdisk0p2/size"), "2048\n"),
           "sysfs start and size of the partitions");
    const char *ev = read_text("/sys/class/block/testdisk0p2/uevent");
    if (!tap_ok(strstr(ev, "DEVTYPE=partition") && strstr(ev, "PARTN=2\n") && strstr(ev, "PARTNAME=rootfs\n") &&
                    strstr(ev, "DEVNAME=testdisk0p2\n"),
                "the partition's uevent"))
        tap_diag("%s", ev);

    int p2 = open("/dev/testdisk0p2", O_RDWR);
    unsigned long long size64 = 0;
    unsigned int size32 = 0;
    /* Starting values that no check accepts, so an ioctl that succeeds without storing a result
       still fails. */
    int lbs = 0, ro = -1;
    tap_ok(p2 >= 0 && ioctl(p2, BLK_IOC_GET_SIZE64, &size64) == 0 && size64 == 2048ull * 512 &&
               ioctl(p2, BLK_IOC_GET_SIZE, &size32) == 0 && size32 == 2048 &&
               ioctl(p2, BLK_IOC_GET_LOGICAL_BS, &lbs) == 0 && lbs == 512 && ioctl(p2, BLK_IOC_GET_RO, &ro) == 0 &&
               ro == 0,
           "size, block size and read-only ioctls");
    struct blk_ioc_range range = {0, 4096};
    tap_syscall_ok(ioctl(p2, BLK_IOC_DISCARD, &range), "BLK_IOC_DISCARD of the first 4096 bytes");

    int ex = open("/dev/testdisk0p1", O_RDONLY | O_EXCL);
    tap_ok(ex >= 0, "an exclusive open of partition 1");
    /* Has to run while ex is still open, since that holder causes the EBUSY. */
    tap_syscall_fails(open("/dev/testdisk0p1", O_RDONLY | O_EXCL), EBUSY, "a second exclusive open");
    close(ex);

    /* Direct, buffered and mapped views of partition 2. */
    enum { LEN = 65536 };
    static unsigned char pattern[LEN], got[LEN];
    for (int i = 0; i < LEN; i++)
        pattern[i] = (unsigned char)(i * 13 + 5);
    tap_ok(pwrite(p2, pattern, LEN, 0) == LEN && fsync(p2) == 0, "a buffered write");
    int direct = open("/dev/testdisk0p2", O_RDWR | O_DIRECT);
    void *aligned = NULL;
    int ok = direct >= 0 && posix_memalign(&aligned, 4096, LEN) == 0 && pread(direct, aligned, LEN, 0) == LEN &&
             fill_check(aligned, pattern, LEN);
    tap_ok(ok, "a direct read sees it");
    /* A different pattern from the first (byte 0 is 3, not 5), so stale cached pages cannot pass
       the next comparison. */
    for (int i = 0; i < LEN; i++)
        ((unsigned char *)aligned)[i] = (unsigned char)(i * 7 + 3);
    ok = direct >= 0 && pwrite(direct, aligned, LEN, 0) == LEN && pread(p2, got, LEN, 0) == LEN &&
         fill_check(got, aligned, LEN);
    tap_ok(ok, "a direct write is seen by a buffered read");
    unsigned char *map = mmap(NULL, LEN, PROT_READ, MAP_SHARED, p2, 0);
    tap_ok(map != MAP_FAILED && fill_check(map, aligned, LEN), "a shared mapping sees it too");

    tap_ok(drop_admin(), "CAP_SYS_ADMIN dropped");
    int one = 1;
    /* p2 was opened before the drop, so the refusal must come from the ioctl itself, not from
       open. */
    tap_syscall_fails(ioctl(p2, BLK_IOC_SET_RO, &one), EACCES, "BLK_IOC_SET_RO without CAP_SYS_ADMIN");
    return 0;
}
