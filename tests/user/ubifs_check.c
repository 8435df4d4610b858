/*
 * Run as /init on the reference board whose "firmware" partition holds UBI
 * with a UBIFS volume "rootfs_data" made by mkfs.ubifs (make-firmware's
 * ubifs-board.bin), attached by "ubi.mtd=firmware": the mount, its error
 * counter in /sys/fs/ubifs, statfs, inode flags through the attribute
 * ioctls, the refused encryption ioctl, and a power cut emulated by the
 * mount's "tst_recovery" switch in debugfs while files are rewritten and
 * fsync'd; after an unmount and a second mount (which recovers) every
 * fsync'd file holds its last fsync'd data or the data of the write that
 * was under way. Reported in TAP.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include "orvek/fs_ioctl_abi.h"
#include "tap.h"

#define MNT "/mnt"
#define VOLUME "ubi0:rootfs_data"
#define DBG "/sys/kernel/debug/ubifs/ubi0_0/"
#define UBIFS_MAGIC 0x24051905
/* Files written before the cut, and the rotating set rewritten during it. */
#define KEEP 4
#define KEEP_SIZE 5000
#define SCRATCH 8
/* Under one page: each rewrite is a single data node. */
#define SCRATCH_SIZE 3000
/* How long the rewrites may run before the cut is given up on. */
#define CUT_SECONDS 200

static char buf[8192];

static void pattern(char *out, size_t n, unsigned seed)
{
    for (size_t i = 0; i < n; i++)
        out[i] = (char)(seed * 31 + i * 7 + (i >> 8));
}

/* The whole file at path into out (at most cap bytes); its length or -1. */
static long read_file(const char *path, char *out, size_t cap)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fd, out + got, cap - got);
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        got += (size_t)n;
        if (got == cap)
            break;
    }
    close(fd);
    return (long)got;
}

static int write_text(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* Writes n bytes of the pattern of seed at offset 0 of path and fsyncs it:
 * 0, or the errno of the first call that failed. */
static int put_synced(const char *path, size_t n, unsigned seed, int flags)
{
    char data[KEEP_SIZE];
    pattern(data, n, seed);
    int fd = open(path, O_WRONLY | flags, 0644);
    if (fd < 0)
        return errno;
    int err = 0;
    if (pwrite(fd, data, n, 0) != (ssize_t)n)
        err = errno ? errno : EIO;
    else if (fsync(fd))
        err = errno;
    close(fd);
    return err;
}

static int holds(const char *path, size_t n, unsigned seed)
{
    char want[KEEP_SIZE];
    pattern(want, n, seed);
    long got = read_file(path, buf, sizeof(buf));
    return got == (long)n && memcmp(buf, want, n) == 0;
}

static int flags_of(int fd, unsigned *flags)
{
    return ioctl(fd, FS_IOC_GETFLAGS, flags);
}

int main(void)
{
    char path[64];
    tap_plan(22);
    tap_ok(mount("sysfs", "/sys", "sysfs", 0, 0) == 0, "mount sysfs on /sys");
    tap_ok(mount("debugfs", "/sys/kernel/debug", "debugfs", 0, 0) == 0, "mount debugfs on /sys/kernel/debug");
    mkdir(MNT, 0755);
    if (!tap_ok(mount(VOLUME, MNT, "ubifs", 0, 0) == 0, "mount " VOLUME " on " MNT))
        tap_diag("mount: errno %d (%s)", errno, strerror(errno));

    long n = read_file("/sys/fs/ubifs/ubi0_0/errors_crc", buf, sizeof(buf) - 1);
    tap_ok(n == 2 && memcmp(buf, "0\n", 2) == 0, "errors_crc reads 0");
    struct statfs st;
    int r = statfs(MNT, &st);
    if (!tap_ok(r == 0 && (unsigned long)st.f_type == UBIFS_MAGIC, "statfs gives the UBIFS magic"))
        tap_diag("statfs: %d, f_type %#lx", r, (unsigned long)st.f_type);
    n = read_file(MNT "/etc/motd", buf, sizeof(buf) - 1);
    tap_ok(n == 25 && memcmp(buf, "made by mkfs.ubifs image\n", 25) == 0, "the image's file reads back");

    /* Flags through the attribute ioctls. */
    int fd = open(MNT "/flags", O_RDWR | O_CREAT, 0644);
    /* mkfs.ubifs marks the inodes of a compressed image for compression,
     * and a directory hands that flag on. */
    unsigned flags = 0;
    if (!tap_ok(fd >= 0 && flags_of(fd, &flags) == 0 && flags == FS_COMPR_FL,
                "a new file inherits the compress flag"))
        tap_diag("flags %#x", flags);
    flags = FS_COMPR_FL | FS_SYNC_FL;
    r = ioctl(fd, FS_IOC_SETFLAGS, &flags);
    unsigned got = 0;
    if (!tap_ok(r == 0 && flags_of(fd, &got) == 0 && got == (FS_COMPR_FL | FS_SYNC_FL),
                "compress and sync set and read back"))
        tap_diag("set: %d errno %d, read %#x", r, errno, got);
    flags = FS_NOATIME_FL;
    errno = 0;
    r = ioctl(fd, FS_IOC_SETFLAGS, &flags);
    tap_ok(r == -1 && errno == EOPNOTSUPP, "no-atime is refused with EOPNOTSUPP");
    flags = FS_APPEND_FL;
    r = ioctl(fd, FS_IOC_SETFLAGS, &flags);
    int wfd = open(MNT "/flags", O_WRONLY);
    int werr = errno;
    tap_ok(r == 0 && wfd < 0 && werr == EPERM, "an append-only file refuses a plain write open");
    if (wfd >= 0)
        close(wfd);
    flags = 0;
    tap_ok(ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 && flags_of(fd, &got) == 0 && got == 0, "flags cleared");
    char policy[12];
    errno = 0;
    r = ioctl(fd, FS_IOC_GET_ENCRYPTION_POLICY, policy);
    if (!tap_ok(r == -1 && errno == EOPNOTSUPP, "the encryption policy ioctl fails with EOPNOTSUPP"))
        tap_diag("ioctl: %d errno %d", r, errno);
    if (fd >= 0)
        close(fd);

    /* Files fsync'd before recovery testing starts. */
    int err = 0;
    for (int i = 0; i < KEEP && !err; i++) {
        snprintf(path, sizeof(path), MNT "/keep%d", i);
        err = put_synced(path, KEEP_SIZE, 1000 + (unsigned)i, O_CREAT);
    }
    for (int i = 0; i < SCRATCH && !err; i++) {
        snprintf(path, sizeof(path), MNT "/scratch%d", i);
        err = put_synced(path, SCRATCH_SIZE, 0, O_CREAT);
    }
    int dfd = open(MNT, O_RDONLY | O_DIRECTORY);
    if (!err && (dfd < 0 || fsync(dfd)))
        err = errno;
    tap_ok(err == 0, "files written and fsync'd");

    /* Rewrites under power-cut emulation until the file system refuses. */
    tap_ok(write_text(DBG "tst_recovery", "1\n") == 0, "tst_recovery switched on");
    unsigned synced[SCRATCH] = {0}, attempt[SCRATCH] = {0};
    time_t start = time(0);
    unsigned iter = 1;
    err = 0;
    while (!err && time(0) - start < CUT_SECONDS) {
        int i = (int)(iter % SCRATCH);
        snprintf(path, sizeof(path), MNT "/scratch%d", i);
        attempt[i] = iter;
        err = put_synced(path, SCRATCH_SIZE, iter, 0);
        if (!err)
            synced[i] = iter;
        /* A commit now and then: it writes the index, the LEB
         * properties and the master node. */
        if (!err && iter % 16 == 0 && syncfs(dfd))
            err = errno;
        iter++;
    }
    if (!tap_ok(err == EROFS, "writes end with EROFS"))
        tap_diag("after %u rewrites: error %d (%s)", iter, err, strerror(err));
    tap_diag("%u rewrites before the cut", iter - 1);
    if (dfd >= 0)
        close(dfd);

    r = umount(MNT);
    tap_ok(r == 0, "unmount after the cut");
    r = mount(VOLUME, MNT, "ubifs", 0, 0);
    if (!tap_ok(r == 0, "mount again (recovery)"))
        tap_diag("mount: errno %d (%s)", errno, strerror(errno));

    int bad = 0;
    for (int i = 0; i < KEEP; i++) {
        snprintf(path, sizeof(path), MNT "/keep%d", i);
        if (!holds(path, KEEP_SIZE, 1000 + (unsigned)i)) {
            tap_diag("%s lost its data", path);
            bad++;
        }
    }
    tap_ok(bad == 0, "the files fsync'd before the cut are intact");
    bad = 0;
    for (int i = 0; i < SCRATCH; i++) {
        snprintf(path, sizeof(path), MNT "/scratch%d", i);
        if (!holds(path, SCRATCH_SIZE, synced[i]) && !holds(path, SCRATCH_SIZE, attempt[i])) {
            tap_diag("%s holds neither rewrite %u nor %u", path, synced[i], attempt[i]);
            bad++;
        }
    }
    tap_ok(bad == 0, "each rewritten file holds its last fsync'd data or the next");
    n = read_file(DBG "tst_recovery", buf, sizeof(buf) - 1);
    tap_ok(n == 2 && memcmp(buf, "0\n", 2) == 0, "the new mount starts with tst_recovery off");
    tap_ok(put_synced(MNT "/after", 100, 7, O_CREAT) == 0, "the recovered file system takes writes");
    tap_ok(umount(MNT) == 0, "clean unmount");
    return tap_done();
}
