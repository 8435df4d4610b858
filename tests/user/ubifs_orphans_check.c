/*
 * Run as /init on the reference board with make-firmware's ubifs-board.bin
 * (UBI over "firmware", volume "rootfs_data" made by mkfs.ubifs), attached
 * by "ubi.mtd=firmware"; booted twice on one copy of the flash by
 * ubifs-orphans-run.
 *
 * First boot: /mnt is filled with files to near its end, then 20 rounds
 * each rewrite some of them and create files that are unlinked while kept
 * open, with a commit (syncfs) per round. After the last round the
 * unlinked files stay open, the free space statfs gave before the rounds
 * and with the files held, and each file's last seed, go to a state file,
 * and the program waits for the harness to kill the board: the file system
 * is never unmounted.
 *
 * Second boot ("ubifs_orphans=verify"): with every self-check of the
 * UBIFS debug switches on, the mount recovers, the orphans are gone (statfs
 * gives the free space from before the rounds back), every rewritten file
 * holds its last data, and a commit, an unmount and a clean mount pass the
 * checks. Reported in TAP.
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
#include <unistd.h>

#include "noise.h"
#include "tap.h"

#define MNT "/mnt"
#define VOLUME "ubi0:rootfs_data"
#define DBG "/sys/kernel/debug/ubifs/"
#define STATE MNT "/orphans-state"
#define ROUNDS 20
/* Filler files rewritten by the rounds, and their size. */
#define MAX_FILES 64
#define FILE_SIZE 32768
/* Files unlinked while open in each round, and their size. */
#define HELD 4
#define HELD_SIZE 49152
/* The free space the filler leaves, in per cent of what was free. */
#define LEFT_PERCENT 30
/* The free space after the recovery may lie this far below the one
 * before the rounds: the index and the LEB properties it counts have
 * moved meanwhile. The held files are four times as large. */
#define SLACK 49152

static char buf[FILE_SIZE > HELD_SIZE ? FILE_SIZE : HELD_SIZE];
static char text[4096];

static void say(const char *fmt, unsigned long long a, unsigned long long b)
{
    char line[160];
    int n = snprintf(line, sizeof(line), fmt, a, b);
    tap_write_all(line, (size_t)n);
}

static long read_text(const char *path, char *out, size_t cap)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    size_t got = 0;
    while (got < cap - 1) {
        ssize_t n = read(fd, out + got, cap - 1 - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    out[got] = 0;
    close(fd);
    return (long)got;
}

static int write_text(const char *path, const char *t)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, t, strlen(t));
    close(fd);
    return n == (ssize_t)strlen(t) ? 0 : -1;
}

/* Free bytes as statfs gives them, or -1. */
static long long free_bytes(void)
{
    struct statfs st;
    if (statfs(MNT, &st))
        return -1;
    return (long long)st.f_bfree * (long long)st.f_bsize;
}

/* n bytes of seed's pattern written to fd from offset 0 and fsync'd: 0 or
 * the errno of the first call that failed. */
static int put_fd(int fd, size_t n, unsigned seed)
{
    noise(buf, n, seed);
    if (pwrite(fd, buf, n, 0) != (ssize_t)n)
        return errno ? errno : EIO;
    return fsync(fd) ? errno : 0;
}

static int put_file(const char *path, size_t n, unsigned seed)
{
    int fd = open(path, O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return errno;
    int err = put_fd(fd, n, seed);
    close(fd);
    return err;
}

static int holds(const char *path, size_t n, unsigned seed)
{
    static char want[FILE_SIZE];
    noise(want, n, seed);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    ssize_t got = read(fd, buf, sizeof(buf));
    close(fd);
    return got == (ssize_t)n && memcmp(buf, want, n) == 0;
}

static void fail(const char *what, int err)
{
    char line[160];
    int n = snprintf(line, sizeof(line), "orphan rounds failed: %s: %s\n", what, strerror(err));
    tap_write_all(line, (size_t)n);
    for (;;)
        pause();
}

/* The first boot: never returns. */
static void rounds(void)
{
    char path[64];
    unsigned seeds[MAX_FILES];
    long long before = free_bytes();
    if (before <= 0)
        fail("statfs", errno);
    int files = (int)((before * (100 - LEFT_PERCENT) / 100) / FILE_SIZE);
    if (files > MAX_FILES)
        files = MAX_FILES;
    for (int i = 0; i < files; i++) {
        snprintf(path, sizeof(path), MNT "/fill%d", i);
        seeds[i] = 1 + (unsigned)i;
        int err = put_file(path, FILE_SIZE, seeds[i]);
        if (err)
            fail(path, err);
    }
    int dfd = open(MNT, O_RDONLY | O_DIRECTORY);
    if (dfd < 0 || syncfs(dfd))
        fail("syncfs", errno);
    long long base = free_bytes();
    say("filled with %llu files, %llu bytes free\n", (unsigned long long)files, (unsigned long long)base);

    int held[HELD];
    for (int h = 0; h < HELD; h++)
        held[h] = -1;
    for (unsigned r = 1; r <= ROUNDS; r++) {
        /* Rewrites of a quarter of the filler in place: dirty space that
         * the reservations must collect on a nearly full volume. */
        for (int k = 0; k < files / 4 + 1; k++) {
            int i = (int)((r * 7 + (unsigned)k * 5) % (unsigned)files);
            seeds[i] = r * 1000 + (unsigned)k;
            snprintf(path, sizeof(path), MNT "/fill%d", i);
            int err = put_file(path, FILE_SIZE, seeds[i]);
            if (err)
                fail(path, err);
        }
        /* The previous round's files go for good; new ones are unlinked
         * while open. */
        for (int h = 0; h < HELD; h++) {
            if (held[h] >= 0)
                close(held[h]);
            snprintf(path, sizeof(path), MNT "/held%d", h);
            held[h] = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
            if (held[h] < 0)
                fail(path, errno);
            int err = put_fd(held[h], HELD_SIZE, r * 100 + (unsigned)h);
            if (err)
                fail(path, err);
            if (unlink(path))
                fail(path, errno);
        }
        /* A commit: the orphans go to the orphan area. */
        if (syncfs(dfd))
            fail("syncfs", errno);
        say("round %llu: %llu bytes free\n", r, (unsigned long long)free_bytes());
    }
    long long with_held = free_bytes();
    int n = snprintf(text, sizeof(text), "%lld %lld %d", base, with_held, files);
    for (int i = 0; i < files; i++)
        n += snprintf(text + n, sizeof(text) - (size_t)n, " %u", seeds[i]);
    n += snprintf(text + n, sizeof(text) - (size_t)n, "\n");
    int fd = open(STATE, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, text, (size_t)n) != n || fsync(fd) || fsync(dfd))
        fail(STATE, errno);
    close(fd);
    if (syncfs(dfd))
        fail("syncfs", errno);
    /* How long the boot took to get here: the harness's time-out must
     * leave room for it. */
    if (read_text("/proc/uptime", text, sizeof(text)) > 0)
        say("up %llu s after %llu rounds\n", strtoull(text, 0, 10), ROUNDS);
    /* The harness kills the board on this line. */
    say("orphan rounds done, %llu files held open, %llu bytes free\n", HELD, (unsigned long long)with_held);
    for (;;)
        pause();
}

static int verify(void)
{
    static const char *const checks[] = {"chk_general", "chk_index", "chk_orphans", "chk_lprops", "chk_fs"};
    char path[64];
    tap_plan(11);
    int bad = 0;
    for (size_t i = 0; i < sizeof(checks) / sizeof(checks[0]); i++) {
        snprintf(path, sizeof(path), DBG "%s", checks[i]);
        bad += write_text(path, "1\n") != 0;
    }
    tap_ok(bad == 0, "every self-check switched on");
    int r = mount(VOLUME, MNT, "ubifs", 0, 0);
    if (!tap_ok(r == 0, "mount " VOLUME " after the kill"))
        tap_diag("mount: errno %d (%s)", errno, strerror(errno));

    long long base = 0, with_held = 0;
    int files = 0, used = 0;
    unsigned seeds[MAX_FILES];
    int got = read_text(STATE, text, sizeof(text)) > 0 &&
              sscanf(text, "%lld %lld %d%n", &base, &with_held, &files, &used) == 3 && files > 0 &&
              files <= MAX_FILES;
    for (int i = 0; got && i < files; i++) {
        int step = 0;
        got = sscanf(text + used, " %u%n", &seeds[i], &step) == 1;
        used += step;
    }
    if (!tap_ok(got, "the first boot's state file reads back"))
        return tap_done();

    long long now = free_bytes();
    tap_diag("free: %lld before the rounds, %lld with the files held, %lld now", base, with_held, now);
    tap_ok(now > with_held + (long long)HELD * HELD_SIZE / 2, "the space of the files unlinked while open is back");
    if (!tap_ok(now + SLACK >= base, "statfs gives the free space from before the rounds"))
        tap_diag("%lld bytes short", base - now);
    errno = 0;
    struct stat st;
    tap_ok(stat(MNT "/held0", &st) == -1 && errno == ENOENT, "the unlinked files have no name");
    bad = 0;
    for (int i = 0; i < files; i++) {
        snprintf(path, sizeof(path), MNT "/fill%d", i);
        if (!holds(path, FILE_SIZE, seeds[i])) {
            tap_diag("%s lost its data (seed %u)", path, seeds[i]);
            bad++;
        }
    }
    tap_ok(bad == 0, "every rewritten file holds its last data");

    /* A commit with the index, orphan and LEB-property checks. */
    int dfd = open(MNT, O_RDONLY | O_DIRECTORY);
    tap_ok(dfd >= 0 && put_file(MNT "/after", 100, 9) == 0 && syncfs(dfd) == 0, "a write and a commit");
    if (dfd >= 0)
        close(dfd);
    tap_ok(umount(MNT) == 0, "unmount");
    r = mount(VOLUME, MNT, "ubifs", 0, 0);
    long long again = r == 0 ? free_bytes() : -1;
    if (!tap_ok(r == 0 && again + SLACK >= base, "a clean mount finds the same free space"))
        tap_diag("mount %d, free %lld", r, again);
    tap_ok(umount(MNT) == 0, "clean unmount");
    return tap_done();
}

int main(void)
{
    mount("sysfs", "/sys", "sysfs", 0, 0);
    mount("debugfs", "/sys/kernel/debug", "debugfs", 0, 0);
    mkdir(MNT, 0755);
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, 0);
    if (read_text("/proc/cmdline", text, sizeof(text)) > 0 && strstr(text, "ubifs_orphans=verify"))
        return verify();
    if (mount(VOLUME, MNT, "ubifs", 0, 0))
        fail("mount " VOLUME, errno);
    rounds();
    return 0;
}
