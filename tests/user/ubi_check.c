/*
 * Run as /init on the reference board whose "firmware" partition holds UBI
 * (make-firmware's ubi-board.bin) and is attached at boot, by "ubi.mtd=" or
 * by the tree: the UBI device's class attributes as a program sees them.
 * Reported in TAP.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include "tap.h"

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
    tap_plan((int)n + 1);
    tap_ok(mount("sysfs", "/sys", "sysfs", 0, 0) == 0, "mount sysfs on /sys");
    for (size_t i = 0; i < n; ++i) {
        char path[128];
        snprintf(path, sizeof(path), "/sys/class/ubi/ubi0/%s", checks[i].attr);
        long got = read_number(path);
        if (!tap_ok(got == checks[i].want, "%s is %ld", checks[i].attr, checks[i].want))
            tap_diag("%s reads %ld", path, got);
    }
    return tap_done();
}
