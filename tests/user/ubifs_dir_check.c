/*
 * Run as /init on the reference board whose "firmware" partition holds UBI
 * with a UBIFS volume "rootfs_data" made by mkfs.ubifs (make-firmware's
 * ubifs-board.bin), attached by "ubi.mtd=firmware": directory operations on
 * the mounted volume. The flags of renameat2 (an unknown flag, NOREPLACE,
 * EXCHANGE and WHITEOUT, which leaves a character device 0:0), an O_TMPFILE
 * file named by linkat, a directory of 1000 entries listed with getdents64
 * in small chunks (every name once, positions that never go back) and
 * telldir/seekdir resuming at the same entry; after an unmount and a second
 * mount the listing, the exchanged names and the whiteout are read again
 * and must match. Reported in TAP.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tap.h"

#define MNT "/mnt"
#define VOLUME "ubi0:rootfs_data"
#define T MNT "/dirs"
#define MANY T "/many"
#define ENTRIES 1000
/* Room for one or two entries of the names below per call. */
#define CHUNK 64

/* The flags of renameat2, which the C library does not wrap. */
enum { NOREPLACE = 1, EXCHANGE = 2, WHITEOUT = 4 };

static long renameat2(const char *old, const char *new, unsigned flags)
{
    return syscall(SYS_renameat2, AT_FDCWD, old, AT_FDCWD, new, flags);
}

struct dirent64_rec {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

static int write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* The file's contents as a string in out (cap bytes), or "" when unreadable. */
static const char *read_text(const char *path, char *out, size_t cap)
{
    out[0] = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return out;
    ssize_t n = read(fd, out, cap - 1);
    close(fd);
    out[n > 0 ? n : 0] = 0;
    return out;
}

static unsigned long ino_of(const char *path)
{
    struct stat st;
    return stat(path, &st) ? 0 : (unsigned long)st.st_ino;
}

/* Creates the empty files "e%04d" of MANY for first, first + step, ...
 * below ENTRIES: 0 or the errno of the first failure. */
static int make_entries(int first, int step)
{
    char path[80];
    for (int i = first; i < ENTRIES; i += step) {
        snprintf(path, sizeof(path), MANY "/e%04d", i);
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0)
            return errno;
        close(fd);
    }
    return 0;
}

/* One listing of MANY by getdents64 in CHUNK-byte calls: seen[i] counts the
 * entry "e%04d" of i, order[] receives the indexes in listing order. Returns
 * the number of problems found (unknown names, positions going back, errors). */
static int list_many(int seen[ENTRIES], int order[ENTRIES], int *count, int *calls)
{
    int bad = 0, dots = 0;
    memset(seen, 0, sizeof(int) * ENTRIES);
    *count = 0;
    *calls = 0;
    int fd = open(MANY, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return 1;
    int64_t last = -1;
    for (;;) {
        char buf[CHUNK] __attribute__((aligned(8)));
        long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
        if (n < 0) {
            tap_diag("getdents64: errno %d", errno);
            bad++;
            break;
        }
        if (n == 0)
            break;
        ++*calls;
        for (long at = 0; at < n;) {
            struct dirent64_rec *d = (struct dirent64_rec *)(buf + at);
            at += d->d_reclen;
            /* Positions grow with the name hashes; the last entry's is
             * the end marker 2, and nothing follows it. */
            if (last == 2 || (d->d_off < last && d->d_off != 2)) {
                tap_diag("position %lld after %lld at %s", (long long)d->d_off, (long long)last, d->d_name);
                bad++;
            }
            last = d->d_off;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) {
                dots++;
                continue;
            }
            int i;
            if (sscanf(d->d_name, "e%4d", &i) != 1 || i < 0 || i >= ENTRIES || d->d_type != DT_REG) {
                tap_diag("unexpected entry %s (type %u)", d->d_name, d->d_type);
                bad++;
                continue;
            }
            seen[i]++;
            if (*count < ENTRIES)
                order[*count] = i;
            ++*count;
        }
    }
    close(fd);
    if (dots != 2) {
        tap_diag("%d dot entries", dots);
        bad++;
    }
    return bad;
}

static int each_once(const int seen[ENTRIES])
{
    for (int i = 0; i < ENTRIES; i++)
        if (seen[i] != 1) {
            tap_diag("e%04d listed %d times", i, seen[i]);
            return 0;
        }
    return 1;
}

/* telldir after the k-th entry, then seekdir back to it: the next readdir
 * gives the same entry as it did the first time. */
static int tell_and_seek(int k)
{
    DIR *d = opendir(MANY);
    if (!d)
        return 0;
    struct dirent *e = 0;
    for (int i = 0; i < k && (e = readdir(d)); i++)
        ;
    long pos = telldir(d);
    char want[256] = "", again[256] = "";
    if ((e = readdir(d)))
        snprintf(want, sizeof(want), "%s", e->d_name);
    for (int i = 0; i < 5 && readdir(d); i++)
        ;
    seekdir(d, pos);
    if ((e = readdir(d)))
        snprintf(again, sizeof(again), "%s", e->d_name);
    /* From the start again. */
    rewinddir(d);
    e = readdir(d);
    int first_ok = e != 0;
    closedir(d);
    if (!want[0] || strcmp(want, again) || !first_ok) {
        tap_diag("after %d entries: %s, after seekdir: %s", k, want, again);
        return 0;
    }
    return 1;
}

static int order_a[ENTRIES], order_b[ENTRIES], seen[ENTRIES];

int main(void)
{
    char text[64], path[80];
    struct stat st;
    tap_plan(25);
    mkdir("/proc", 0555);
    tap_ok(mount("proc", "/proc", "proc", 0, 0) == 0, "mount proc on /proc");
    mkdir(MNT, 0755);
    if (!tap_ok(mount(VOLUME, MNT, "ubifs", 0, 0) == 0, "mount " VOLUME " on " MNT))
        tap_diag("mount: errno %d (%s)", errno, strerror(errno));
    tap_ok(mkdir(T, 0755) == 0 && mkdir(MANY, 0755) == 0, "directories made");

    /* The rename flags. */
    int ok = write_file(T "/a", "first") == 0 && write_file(T "/b", "second") == 0;
    tap_syscall_fails(ok ? renameat2(T "/a", T "/c", 8) : 0, EINVAL, "renameat2 with flag 8: EINVAL");
    tap_syscall_fails(renameat2(T "/a", T "/b", NOREPLACE), EEXIST, "RENAME_NOREPLACE onto a name: EEXIST");
    tap_ok(renameat2(T "/a", T "/c", NOREPLACE) == 0 && access(T "/a", F_OK) != 0 &&
               !strcmp(read_text(T "/c", text, sizeof(text)), "first"),
           "RENAME_NOREPLACE to a new name moves the file");
    unsigned long ib = ino_of(T "/b"), ic = ino_of(T "/c");
    tap_ok(renameat2(T "/b", T "/c", EXCHANGE) == 0 && ino_of(T "/b") == ic && ino_of(T "/c") == ib &&
               !strcmp(read_text(T "/b", text, sizeof(text)), "first"),
           "RENAME_EXCHANGE swaps the two names");
    tap_syscall_fails(renameat2(T "/b", T "/none", EXCHANGE), ENOENT,
                      "RENAME_EXCHANGE with a missing target: ENOENT");
    tap_syscall_fails(renameat2(T "/b", T "/c", NOREPLACE | EXCHANGE), EINVAL,
                      "RENAME_NOREPLACE with RENAME_EXCHANGE: EINVAL");
    int r = renameat2(T "/c", T "/w", WHITEOUT);
    int wo = r == 0 && lstat(T "/c", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0) &&
             !strcmp(read_text(T "/w", text, sizeof(text)), "second");
    if (!tap_ok(wo, "RENAME_WHITEOUT leaves a character device 0:0 under the old name"))
        tap_diag("renameat2: %d errno %d", r, errno);

    /* An unnamed file, named later. */
    int fd = open(T, O_TMPFILE | O_RDWR, 0600);
    int linked = -1;
    struct stat before = {0}, after = {0};
    if (fd >= 0) {
        fstat(fd, &before);
        (void)!write(fd, "tmp", 3);
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
        linked = linkat(AT_FDCWD, path, AT_FDCWD, T "/was-tmp", AT_SYMLINK_FOLLOW);
        fstat(fd, &after);
        close(fd);
    }
    if (!tap_ok(fd >= 0 && before.st_nlink == 0, "O_TMPFILE makes a file without a link"))
        tap_diag("open: errno %d", errno);
    tap_ok(linked == 0 && after.st_nlink == 1 && ino_of(T "/was-tmp") == (unsigned long)after.st_ino &&
               !strcmp(read_text(T "/was-tmp", text, sizeof(text)), "tmp"),
           "linkat names it with its data");

    /* A large directory. */
    int err = make_entries(0, 1);
    if (!tap_ok(err == 0, "1000 files created"))
        tap_diag("create: errno %d", err);
    stat(MANY, &st);
    tap_ok(st.st_nlink == 2, "the directory keeps two links");
    int count = 0, calls = 0;
    int bad = list_many(seen, order_a, &count, &calls);
    if (!tap_ok(bad == 0 && count == ENTRIES && each_once(seen), "every entry listed once in 64-byte chunks"))
        tap_diag("%d problems, %d entries", bad, count);
    if (!tap_ok(calls >= ENTRIES / 2, "the listing took many calls"))
        tap_diag("%d calls", calls);
    tap_ok(tell_and_seek(1) && tell_and_seek(500) && tell_and_seek(ENTRIES + 1),
           "seekdir to a telldir position resumes at the same entry");
    /* Removing every other entry: the rest is listed once each. */
    for (int i = 0; i < ENTRIES && !err; i += 2) {
        snprintf(path, sizeof(path), MANY "/e%04d", i);
        if (unlink(path))
            err = errno;
    }
    bad = list_many(seen, order_b, &count, &calls);
    int halves = bad == 0 && count == ENTRIES / 2;
    for (int i = 0; i < ENTRIES && halves; i++)
        halves = seen[i] == (i & 1);
    tap_ok(err == 0 && halves, "after unlinking every other entry the rest is listed once each");
    if (!err)
        err = make_entries(0, 2);
    bad = list_many(seen, order_a, &count, &calls);
    tap_ok(err == 0 && bad == 0 && count == ENTRIES && each_once(seen), "recreated, all are listed again");

    /* A second mount reads the same directory from flash. */
    sync();
    tap_ok(umount(MNT) == 0, "unmount");
    r = mount(VOLUME, MNT, "ubifs", 0, 0);
    if (!tap_ok(r == 0, "mount again"))
        tap_diag("mount: errno %d (%s)", errno, strerror(errno));
    bad = list_many(seen, order_b, &count, &calls);
    tap_ok(bad == 0 && count == ENTRIES && each_once(seen) && !memcmp(order_a, order_b, sizeof(order_a)),
           "the listing after the remount is the same, in the same order");
    tap_ok(tell_and_seek(700), "seekdir after the remount resumes at the same entry");
    tap_ok(!strcmp(read_text(T "/b", text, sizeof(text)), "first") &&
               !strcmp(read_text(T "/w", text, sizeof(text)), "second") &&
               !strcmp(read_text(T "/was-tmp", text, sizeof(text)), "tmp") && lstat(T "/c", &st) == 0 &&
               S_ISCHR(st.st_mode) && st.st_rdev == 0,
           "renamed, linked and whiteout entries survive the remount");
    tap_ok(umount(MNT) == 0, "clean unmount");
    return tap_done();
}
