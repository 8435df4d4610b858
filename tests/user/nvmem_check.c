/*
 * The NOR "config" partition as an NVMEM provider, from a program run as
 * /init on the tree nvmem-test.dts: bytes written through the partition's
 * character device are what the provider's "nvmem" file shows; its "type"
 * file; and each cell's file: a word, a bit field and the "mac-base" text
 * cell decoded to six bytes. Reported in TAP.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tap.h"

static char text[8192];

static ssize_t read_file(const char *path, void *buf, size_t len)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = read(fd, buf, len);
    close(fd);
    return n;
}

/* The mtd index of the partition labelled name, from /proc/mtd. */
static int mtd_index(const char *name)
{
    ssize_t n = read_file("/proc/mtd", text, sizeof text - 1);
    text[n > 0 ? n : 0] = '\0';
    char want[64];
    snprintf(want, sizeof want, "\"%s\"\n", name);
    char *at = strstr(text, want);
    if (!at)
        return -1;
    while (at > text && at[-1] != '\n')
        at--;
    int index;
    return sscanf(at, "mtd%d:", &index) == 1 ? index : -1;
}

int main(void)
{
    tap_plan(7);
    tap_timeout(60);
    mount("proc", "/proc", "proc", 0, NULL);
    mount("sysfs", "/sys", "sysfs", 0, NULL);

    int index = mtd_index("config");
    if (!tap_ok(index >= 0, "the \"config\" partition is listed"))
        tap_diag("%s", text);
    /* The partition's character node (major 90, minor twice the index). */
    char path[128];
    snprintf(path, sizeof path, "/dev/mtd%d", index);
    mkdir("/dev", 0755);
    mknod(path, S_IFCHR | 0600, makedev(90, (unsigned)index * 2));

    /* The store as the board writes it: a version word, a MAC address as
     * text, and a flags byte. The partition comes up erased. */
    static const unsigned char version[4] = {0x01, 0x02, 0x03, 0x04};
    static const char mac[] = "00:11:22:33:44:fe";
    unsigned char flags = 0xb6; /* bits 2-5: 0b1101 */
    int fd = open(path, O_RDWR);
    int wrote = fd >= 0 && pwrite(fd, version, 4, 0) == 4 && pwrite(fd, mac, 17, 0x10) == 17 &&
                pwrite(fd, &flags, 1, 0x40) == 1;
    if (fd >= 0)
        close(fd);
    if (!tap_ok(wrote, "bytes written through %s", path))
        tap_diag("errno %d", errno);

    char dir[128];
    snprintf(dir, sizeof dir, "/sys/bus/nvmem/devices/mtd%d", index);
    char file[192];
    snprintf(file, sizeof file, "%s/nvmem", dir);
    unsigned char store[0x48];
    ssize_t n = read_file(file, store, sizeof store);
    int same = n == (ssize_t)sizeof store && !memcmp(store, version, 4) && !memcmp(store + 0x10, mac, 17) &&
               store[0x40] == flags && store[4] == 0xff;
    if (!tap_ok(same, "the provider's nvmem file shows the store"))
        tap_diag("read %zd", n);

    snprintf(file, sizeof file, "%s/type", dir);
    n = read_file(file, text, sizeof text - 1);
    text[n > 0 ? n : 0] = '\0';
    if (!tap_ok(!strcmp(text, "Unknown\n"), "its type is Unknown"))
        tap_diag("type '%s'", text);

    unsigned char cell[32];
    snprintf(file, sizeof file, "%s/cells/version@0", dir);
    n = read_file(file, cell, sizeof cell);
    if (!tap_ok(n == 4 && !memcmp(cell, version, 4), "the version cell reads its four bytes"))
        tap_diag("read %zd", n);

    snprintf(file, sizeof file, "%s/cells/flags@40", dir);
    n = read_file(file, cell, sizeof cell);
    if (!tap_ok(n == 1 && cell[0] == 0xd, "the flags cell reads bits 2 to 5"))
        tap_diag("read %zd value 0x%x", n, n > 0 ? cell[0] : 0);

    static const unsigned char mac_bytes[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0xfe};
    snprintf(file, sizeof file, "%s/cells/mac-address@10", dir);
    n = read_file(file, cell, sizeof cell);
    if (!tap_ok(n == 6 && !memcmp(cell, mac_bytes, 6), "the mac-base cell reads the address as six bytes"))
        tap_diag("read %zd", n);

    tap_timeout(0);
    return tap_done();
}
