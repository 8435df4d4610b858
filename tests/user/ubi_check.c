/*
 * Run as /init on the reference board whose "firmware" partition holds UBI
 * (make-firmware's ubi-board.bin) and is attached at boot, by "ubi.mtd=" or
 * by the tree: the UBI device's class attributes as a program sees them.
 * Before it exits, the program waits for the erasures the attach left to the
 * background thread (the old copies of the volume table the resize
 * replaced): the kernel panics when init exits, which stops that work
 * wherever it is, and the flash is checked after QEMU exits. Reported in TAP.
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

#include "orvek/mtd/ubi-user.h"
#include "tap.h"

/* The last LEB of "rootfs_data" (volume 1) once resized to 118 LEBs; the
 * image's data never reaches it. */
#define UNMAPPED_LEB 117

/* The decimal number in the sysfs file at path; -1 when it cannot be read. */
static long read_number(const char *path)
{
    char text[64];
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    char *end;
    long v = strtol(text, &end, 10);
    return end != text && *end == '\n' ? v : -1;
}

/* Waits for the UBI device's pending work: erasing an unmapped LEB of a
 * volume unmaps nothing and then flushes every queued work. 0 or -1. */
static int flush_pending_work(void)
{
    char dev[32];
    int fd = open("/sys/class/ubi/ubi0_1/dev", O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, dev, sizeof(dev) - 1);
    close(fd);
    if (n <= 0)
        return -1;
    dev[n] = '\0';
    unsigned major, minor;
    if (sscanf(dev, "%u:%u", &major, &minor) != 2)
        return -1;
    mkdir("/dev", 0755);
    unlink("/dev/ubi0_1");
    if (mknod("/dev/ubi0_1", S_IFCHR | 0600, makedev(major, minor)) != 0)
        return -1;
    fd = open("/dev/ubi0_1", O_RDWR);
    if (fd < 0)
        return -1;
    int32_t lnum = UNMAPPED_LEB;
    int ret = ioctl(fd, UBI_CMD_LEB_ISMAP, &lnum) == 0 && ioctl(fd, UBI_CMD_LEB_ERASE, &lnum) == 0 ? 0 : -1;
    close(fd);
    return ret;
}

int main(void)
{
    static const struct {
        const char *attr;
        long want;
    } checks[] = {
        /* 64 KiB eraseblocks less the two 64-byte headers. */
        {"eraseblock_size", 65408},
        /* "firmware" is 0x7c0000 bytes. */
        {"total_eraseblocks", 124},
        {"min_io_size", 1},
        {"mtd_num", 0},
    };
    size_t n = sizeof(checks) / sizeof(checks[0]);
    tap_plan((int)n + 2);
    tap_ok(mount("sysfs", "/sys", "sysfs", 0, 0) == 0, "mount sysfs on /sys");
    for (size_t i = 0; i < n; ++i) {
        char path[128];
        snprintf(path, sizeof(path), "/sys/class/ubi/ubi0/%s", checks[i].attr);
        long got = read_number(path);
        if (!tap_ok(got == checks[i].want, "%s is %ld", checks[i].attr, checks[i].want))
            tap_diag("%s reads %ld", path, got);
    }
    tap_ok(flush_pending_work() == 0, "pending erasures finished");
    return tap_done();
}
