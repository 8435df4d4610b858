/*
 * Run as /init on the reference board whose "firmware" partition holds a
 * small empty UBIFS volume "rootfs_data" (make-ubifs-small-flash), attached
 * by "ubi.mtd=firmware": extended attributes of the "user." and "trusted."
 * namespaces set, read, listed and removed as root and, in a child that
 * drops to uid and gid 1000, on a file that child owns; the create and
 * replace flags; the largest value; then the volume filled with files until
 * ENOSPC while statfs and st_blocks are checked, the files deleted, and the
 * space back for new writes. Reported in TAP.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "noise.h"
#include "tap.h"

#define MNT "/mnt"
#define VOLUME "ubi0:rootfs_data"
#define UID 1000
/* The largest attribute value the file system keeps. */
#define VALUE_MAX 4096
/* Each filler file; the fill stops at the first ENOSPC or at MAX_FILES. */
#define FILL_SIZE (64 * 1024)
#define MAX_FILES 64
#define BLOCK 4096

static char value[VALUE_MAX + 1];
static char got[VALUE_MAX + 1];
static char list[1024];

/* Whether the list of n bytes holds name. */
static int listed(const char *names, ssize_t n, const char *name)
{
    for (ssize_t i = 0; i < n; i += (ssize_t)strlen(names + i) + 1)
        if (strcmp(names + i, name) == 0)
            return 1;
    return 0;
}

/* Sets name to text, reads it back, finds it in the list, removes it and
 * finds it gone: 1 if every step behaved. */
static int round_trip(const char *path, const char *name, const char *text)
{
    size_t len = strlen(text);
    if (setxattr(path, name, text, len, 0) != 0) {
        tap_diag("setxattr %s %s: errno %d", path, name, errno);
        return 0;
    }
    ssize_t n = getxattr(path, name, got, sizeof(got));
    if (n != (ssize_t)len || memcmp(got, text, len) != 0) {
        tap_diag("getxattr %s %s: %zd", path, name, n);
        return 0;
    }
    n = listxattr(path, list, sizeof(list));
    if (n < 0 || !listed(list, n, name)) {
        tap_diag("listxattr %s: %zd, %s missing", path, n, name);
        return 0;
    }
    if (removexattr(path, name) != 0) {
        tap_diag("removexattr %s %s: errno %d", path, name, errno);
        return 0;
    }
    errno = 0;
    if (getxattr(path, name, got, sizeof(got)) != -1 || errno != ENODATA) {
        tap_diag("getxattr after removal: errno %d", errno);
        return 0;
    }
    n = listxattr(path, list, sizeof(list));
    return n >= 0 && !listed(list, n, name);
}

/* Whether a call that returned r failed with want (errno cleared before
 * it); what happened otherwise goes to the diagnostics. */
static int refused(long r, int want, const char *what)
{
    if (r == -1 && errno == want)
        return 1;
    tap_diag("%s as uid %d: %ld, errno %d", what, UID, r, errno);
    return 0;
}

/* The checks as uid and gid 1000: the number of the first that failed,
 * 0 if all passed. The file MNT "/root-attrs" carries a "trusted." and a
 * "user." attribute set by root; MNT "/user" is a directory it owns. */
static int as_user(void *arg)
{
    (void)arg;
    if (setresgid(UID, UID, UID) != 0 || setresuid(UID, UID, UID) != 0)
        return 1;
    int fd = open(MNT "/user/own", O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return 2;
    close(fd);
    if (!round_trip(MNT "/user/own", "user.mine", "kept by the owner"))
        return 3;
    /* The root file's "trusted." attribute is hidden from the list and
     * reads as absent; setting or removing one is refused. */
    ssize_t n = listxattr(MNT "/root-attrs", list, sizeof(list));
    if (n < 0 || !listed(list, n, "user.shared") || listed(list, n, "trusted.secret")) {
        tap_diag("listxattr as uid %d: %zd", UID, n);
        return 4;
    }
    errno = 0;
    if (!refused(getxattr(MNT "/root-attrs", "trusted.secret", got, sizeof(got)), ENODATA, "getxattr trusted."))
        return 5;
    errno = 0;
    if (!refused(setxattr(MNT "/user/own", "trusted.mine", "x", 1, 0), EPERM, "setxattr trusted."))
        return 6;
    errno = 0;
    if (!refused(removexattr(MNT "/root-attrs", "trusted.secret"), EPERM, "removexattr trusted."))
        return 7;
    /* The "user." attribute of a file it neither owns nor may write. */
    errno = 0;
    if (!refused(setxattr(MNT "/root-attrs", "user.other", "x", 1, 0), EACCES, "setxattr on root's file"))
        return 8;
    return 0;
}

static int statfs_of(struct statfs *st)
{
    int r = statfs(MNT, st);
    if (r != 0)
        tap_diag("statfs: errno %d", errno);
    return r == 0;
}

/* Writes FILL_SIZE bytes of noise to path: 0, or the errno of the failing
 * call (a short write counts as ENOSPC). *written gets the bytes taken. */
static int fill_file(const char *path, unsigned seed, size_t *written)
{
    static char data[FILL_SIZE];
    noise(data, sizeof(data), seed);
    *written = 0;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return errno;
    int err = 0;
    while (*written < sizeof(data)) {
        ssize_t n = write(fd, data + *written, sizeof(data) - *written);
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) {
            err = ENOSPC;
            break;
        }
        *written += (size_t)n;
    }
    if (!err && fsync(fd) != 0)
        err = errno;
    close(fd);
    return err;
}

int main(void)
{
    char path[64];
    tap_plan(19);
    tap_timeout(120);
    mkdir(MNT, 0755);
    if (!tap_ok(mount(VOLUME, MNT, "ubifs", 0, 0) == 0, "mount " VOLUME " on " MNT))
        tap_diag("mount: errno %d (%s)", errno, strerror(errno));

    /* Root: both namespaces on a file and on a directory. */
    int fd = open(MNT "/root-attrs", O_WRONLY | O_CREAT, 0644);
    if (fd >= 0)
        close(fd);
    mkdir(MNT "/dir", 0755);
    tap_ok(round_trip(MNT "/root-attrs", "user.color", "blue") &&
               round_trip(MNT "/dir", "user.color", "green"),
           "user. attributes set, read, listed and removed as root");
    tap_ok(round_trip(MNT "/root-attrs", "trusted.note", "kept") &&
               round_trip(MNT "/dir", "trusted.note", "also kept"),
           "trusted. attributes set, read, listed and removed as root");

    /* The flags: create refuses an existing name, replace a missing one. */
    const char *f = MNT "/root-attrs";
    int r1 = setxattr(f, "user.flag", "one", 3, XATTR_CREATE);
    errno = 0;
    int r2 = setxattr(f, "user.flag", "two", 3, XATTR_CREATE);
    int e2 = errno;
    int r3 = setxattr(f, "user.flag", "three", 5, XATTR_REPLACE);
    ssize_t n3 = getxattr(f, "user.flag", got, sizeof(got));
    errno = 0;
    int r4 = setxattr(f, "user.absent", "x", 1, XATTR_REPLACE);
    int e4 = errno;
    if (!tap_ok(r1 == 0 && r2 == -1 && e2 == EEXIST, "XATTR_CREATE on an existing name fails with EEXIST"))
        tap_diag("create: %d, again: %d errno %d", r1, r2, e2);
    tap_ok(r3 == 0 && n3 == 5 && memcmp(got, "three", 5) == 0, "XATTR_REPLACE replaces the value");
    if (!tap_ok(r4 == -1 && e4 == ENODATA, "XATTR_REPLACE on a missing name fails with ENODATA"))
        tap_diag("replace missing: %d errno %d", r4, e4);
    errno = 0;
    int r5 = removexattr(f, "user.absent");
    tap_ok(r5 == -1 && errno == ENODATA, "removing a missing name fails with ENODATA");
    removexattr(f, "user.flag");

    /* The largest value, and one byte more. */
    noise(value, sizeof(value), 7);
    int big = setxattr(f, "user.big", value, VALUE_MAX, 0);
    ssize_t nbig = getxattr(f, "user.big", got, sizeof(got));
    if (!tap_ok(big == 0 && nbig == VALUE_MAX && memcmp(got, value, VALUE_MAX) == 0,
                "a %d-byte value is kept and reads back", VALUE_MAX))
        tap_diag("set %d errno %d, get %zd", big, errno, nbig);
    errno = 0;
    int over = setxattr(f, "user.over", value, VALUE_MAX + 1, 0);
    if (!tap_ok(over == -1 && errno == ERANGE, "a %d-byte value is refused with ERANGE", VALUE_MAX + 1))
        tap_diag("set: %d errno %d", over, errno);
    errno = 0;
    ssize_t small = getxattr(f, "user.big", got, 100);
    tap_ok(small == -1 && errno == ERANGE, "reading the value into 100 bytes fails with ERANGE");
    removexattr(f, "user.big");

    /* As uid 1000, in a child: root leaves one attribute of each kind on
     * its file and a directory for the child. */
    int prep = setxattr(f, "user.shared", "for all", 7, 0) == 0 &&
               setxattr(f, "trusted.secret", "root only", 9, 0) == 0 &&
               mkdir(MNT "/user", 0755) == 0 && chown(MNT "/user", UID, UID) == 0;
    tap_ok(prep, "root's attributes and uid %d's directory made", UID);
    tap_child("as uid 1000: user. works on its file, trusted. is hidden and refused", as_user, 0,
              TAP_CHILD_EXITS, 0);
    struct stat sb;
    tap_ok(stat(MNT "/user/own", &sb) == 0 && sb.st_uid == UID && sb.st_gid == UID &&
               getxattr(MNT "/user/own", "user.mine", got, sizeof(got)) == -1 &&
               getxattr(f, "trusted.secret", got, sizeof(got)) == 9,
           "the child's file is its own and root's trusted. attribute is still there");
    sync();

    /* Fill until ENOSPC. */
    struct statfs before, during, full, after;
    int ok = statfs_of(&before);
    tap_diag("before the fill: %lu blocks, %lu free, %lu available", (unsigned long)before.f_blocks,
             (unsigned long)before.f_bfree, (unsigned long)before.f_bavail);
    int err = 0, files = 0, falling = 1, blocks_bad = 0;
    unsigned long last_free = before.f_bfree;
    long long total = 0;
    for (; files < MAX_FILES && !err; files++) {
        size_t written;
        snprintf(path, sizeof(path), MNT "/fill%d", files);
        err = fill_file(path, (unsigned)files, &written);
        total += (long long)written;
        struct stat fst;
        if (stat(path, &fst) != 0 || fst.st_size != (off_t)written ||
            fst.st_blocks != (blkcnt_t)(((written + BLOCK - 1) / BLOCK) * (BLOCK / 512))) {
            tap_diag("%s: %zu bytes written, size %lld, %lld blocks", path, written, (long long)fst.st_size,
                     (long long)fst.st_blocks);
            blocks_bad++;
        }
        if (!err) {
            ok = ok && statfs_of(&during);
            if (during.f_bfree >= last_free) {
                tap_diag("after %s: %lu free, was %lu", path, (unsigned long)during.f_bfree, last_free);
                falling = 0;
            }
            last_free = during.f_bfree;
        }
    }
    if (!tap_ok(err == ENOSPC, "writing fills the volume until ENOSPC"))
        tap_diag("%d files, %lld bytes, error %d", files, total, err);
    tap_diag("%d files, %lld bytes written", files, total);
    ok = ok && statfs_of(&full);
    tap_diag("full: %lu free, %lu available", (unsigned long)full.f_bfree, (unsigned long)full.f_bavail);
    /* Near 0: under a twentieth of what was free before the fill. */
    if (!tap_ok(ok && falling && full.f_bavail * 20 < before.f_bavail && full.f_bfree * 20 < before.f_bfree,
                "statfs's free and available blocks fall with each file and reach near 0"))
        tap_diag("before %lu, full %lu/%lu", (unsigned long)before.f_bfree, (unsigned long)full.f_bfree,
                 (unsigned long)full.f_bavail);
    tap_ok(blocks_bad == 0, "st_blocks of each written file matches its size");

    /* Delete, sync, and write again. */
    int removed = 1;
    for (int i = 0; i < files; i++) {
        snprintf(path, sizeof(path), MNT "/fill%d", i);
        removed = removed && unlink(path) == 0;
    }
    sync();
    ok = removed && statfs_of(&after);
    tap_diag("after the deletion: %lu free, %lu available", (unsigned long)after.f_bfree,
             (unsigned long)after.f_bavail);
    if (!tap_ok(ok && after.f_bavail > full.f_bavail + (unsigned long)(total / 2 / BLOCK),
                "deleting the files gives statfs's space back"))
        tap_diag("full %lu, after %lu", (unsigned long)full.f_bavail, (unsigned long)after.f_bavail);
    size_t written;
    err = fill_file(MNT "/again", 99, &written);
    if (!tap_ok(err == 0 && written == FILL_SIZE, "a new file is written after the deletion"))
        tap_diag("error %d, %zu bytes", err, written);
    tap_ok(umount(MNT) == 0, "clean unmount");
    return tap_done();
}
