/*
 * Run as /init on the reference board whose "firmware" partition holds UBI
 * with a UBIFS volume "rootfs_data" made by mkfs.ubifs -F (make-firmware's
 * ubifs-fixup-board.bin), attached by "ubi.mtd=firmware". The first
 * read-write mount of that volume fixes up its free space and the second
 * does not; then a new, empty volume made through the device node's
 * creation ioctl mounts read-write as a newly created default file system,
 * takes a file, and mounts again as the same file system. The console lines
 * of the fixup and of the creation are checked by the run script
 * (ubifs-mkfs-run) against the markers this program prints. Reported in TAP.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "orvek/mtd/ubi-user.h"
#include "tap.h"

#define MNT "/mnt"
#define FIXUP_VOLUME "ubi0:rootfs_data"
#define NEW_NAME "fresh"
#define NEW_VOLUME "ubi0:" NEW_NAME
/* LEBs of the new volume: a few more than the least a file system needs. */
#define NEW_LEBS 20
#define UBIFS_MAGIC 0x24051905
#define FILE_SIZE 6000

static char buf[16384];

static const char *read_line(const char *path)
{
    static char line[128];
    line[0] = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return line;
    ssize_t n = read(fd, line, sizeof(line) - 1);
    close(fd);
    line[n > 0 ? n : 0] = 0;
    char *nl = strchr(line, '\n');
    if (nl)
        *nl = 0;
    return line;
}

/* A character node at path for the "major:minor" in the sysfs file dev_file
 * (there is no devtmpfs); 0 or -1. */
static int make_node(const char *path, const char *dev_file)
{
    unsigned major, minor;
    if (sscanf(read_line(dev_file), "%u:%u", &major, &minor) != 2)
        return -1;
    unlink(path);
    return mknod(path, S_IFCHR | 0600, makedev(major, minor));
}

static void pattern(char *out, size_t n, unsigned seed)
{
    for (size_t i = 0; i < n; i++)
        out[i] = (char)(seed * 13 + i * 5 + (i >> 9));
}

/* A new file at path holding n bytes of the pattern of seed, fsync'd:
 * whether every call succeeded. */
static int put_synced(const char *path, size_t n, unsigned seed)
{
    pattern(buf, n, seed);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int ok = fd >= 0 && write(fd, buf, n) == (ssize_t)n && fsync(fd) == 0;
    if (!ok)
        tap_diag("writing %s: errno %d (%s)", path, errno, strerror(errno));
    if (fd >= 0)
        close(fd);
    return ok;
}

/* Whether path holds exactly n bytes of the pattern of seed. */
static int holds(const char *path, size_t n, unsigned seed)
{
    static char want[sizeof(buf)];
    pattern(want, n, seed);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    ssize_t got = read(fd, buf, sizeof(buf));
    close(fd);
    return got == (ssize_t)n && memcmp(buf, want, n) == 0;
}

static int mount_rw(const char *volume)
{
    int r = mount(volume, MNT, "ubifs", 0, 0);
    if (r)
        tap_diag("mount %s: errno %d (%s)", volume, errno, strerror(errno));
    return r == 0;
}

static int is_ubifs(void)
{
    struct statfs st;
    return statfs(MNT, &st) == 0 && (unsigned long)st.f_type == UBIFS_MAGIC;
}

/* The second read-write mount of volume (what, in the markers around it
 * that the run script checks): the file path written at the first mount
 * holds its pattern of seed, and the file system unmounts. */
static void second_mount(const char *volume, const char *what, const char *path, unsigned seed)
{
    tap_diag("second mount of %s", what);
    tap_ok(mount_rw(volume), "second read-write mount of %s", what);
    tap_ok(holds(path, FILE_SIZE, seed), "%s reads back after the second mount", path);
    tap_ok(umount(MNT) == 0, "unmount after the second mount of %s", what);
    tap_diag("done with %s", what);
}

static void fixup_volume(void)
{
    tap_ok(mount_rw(FIXUP_VOLUME), "first read-write mount of the -F image");
    int fd = open(MNT "/etc/motd", O_RDONLY);
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf)) : -1;
    if (fd >= 0)
        close(fd);
    tap_ok(n == 25 && memcmp(buf, "made by mkfs.ubifs image\n", 25) == 0, "the image's file reads back");
    tap_ok(put_synced(MNT "/after-fixup", FILE_SIZE, 3), "the fixed-up file system takes a file");
    tap_ok(umount(MNT) == 0, "unmount of the fixed-up file system");

    second_mount(FIXUP_VOLUME, "the -F image", MNT "/after-fixup", 3);
}

static void new_volume(void)
{
    tap_ok(make_node("/dev/ubi0", "/sys/class/ubi/ubi0/dev") == 0, "mknod /dev/ubi0");
    int dev = open("/dev/ubi0", O_RDONLY);
    tap_ok(dev >= 0, "open the UBI device node");
    /* The device's "eraseblock_size" is the size of its LEBs. */
    long leb = strtol(read_line("/sys/class/ubi/ubi0/eraseblock_size"), 0, 10);
    struct ubi_mkvol_record r;
    memset(&r, 0, sizeof(r));
    r.vol_id = UBI_USER_VOL_NUM_AUTO;
    r.alignment = 1;
    r.bytes = (int64_t)NEW_LEBS * leb;
    r.vol_type = UBI_USER_DYNAMIC_VOLUME;
    r.name_len = (int16_t)strlen(NEW_NAME);
    strcpy(r.name, NEW_NAME);
    int made = dev >= 0 && leb > 0 && ioctl(dev, UBI_CMD_MKVOL, &r) == 0;
    if (!tap_ok(made, "an empty volume of %d LEBs made", NEW_LEBS))
        tap_diag("LEB size %ld, errno %d (%s)", leb, errno, strerror(errno));
    if (dev >= 0)
        close(dev);

    tap_diag("first mount of the new volume");
    tap_ok(mount_rw(NEW_VOLUME), "the empty volume mounts read-write");
    tap_ok(is_ubifs(), "statfs of the new file system gives the UBIFS magic");
    struct stat st;
    int r2 = stat(MNT, &st);
    tap_ok(r2 == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0755 && st.st_nlink == 2,
           "the root is an empty directory rwxr-xr-x with 2 links");
    tap_ok(mkdir(MNT "/dir", 0755) == 0, "a directory made in the new file system");
    tap_ok(put_synced(MNT "/dir/file", FILE_SIZE, 9), "a file written and fsync'd");
    tap_ok(umount(MNT) == 0, "unmount of the new file system");

    second_mount(NEW_VOLUME, "the new volume", MNT "/dir/file", 9);
}

int main(void)
{
    tap_plan(20);
    tap_ok(mount("sysfs", "/sys", "sysfs", 0, 0) == 0, "mount sysfs on /sys");
    mkdir(MNT, 0755);
    mkdir("/dev", 0755);
    fixup_volume();
    new_volume();
    return tap_done();
}
