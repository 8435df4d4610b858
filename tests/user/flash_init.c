/*
 * The board's early init in small, run as /sbin/init from the SquashFS
 * root that the kernel mounted read-only from the CFI flash. It mounts
 * /proc, /sys, a tmpfs on /tmp and one on /dev with the device nodes
 * (dev_nodes.h: memory devices, terminals, the kernel log, pseudo-terminals
 * with devpts, the MTD nodes of /proc/mtd), puts the writable layer on /overlay
 * (JFFS2 on the "rootfs_data" partition, erased first when it holds no
 * JFFS2 node yet, as a board formats its empty data area on the first
 * boot; or, when the root came from a UBI volume, UBIFS on the volume
 * ubi0:rootfs_data, which formats itself when empty), mounts the overlay
 * of the read-only root and that layer on /mnt, moves the mounts into it
 * and enters it with pivot_root, the old root staying visible on /rom.
 *
 * Then a TAP report: a short check that writes nothing but its state file,
 * /etc/flash-boots, which counts the boots of this flash; or, when the
 * command line holds "flash_workload" (the boot tests), the workload that
 * follows. A boot that finds no /etc/flash-state in the merged
 * tree is the first: it creates, renames, truncates and removes files,
 * makes hard and symbolic links, an extended attribute, a 2 MiB file and
 * a directory of 1000 names, copies a lower file up and hides another one
 * with a whiteout, and checks that the writable layer's free space falls.
 * A later boot reads all of that back byte for byte and finds the lower
 * tree on /rom unchanged. The report ends with a clean restart through
 * reboot(2) when the command line holds "flash_init=reboot", else the
 * shell (/bin/sh) takes over, in a session of its own on the serial line.
 *
 * Power cuts: "flash_cut=M0,M1,..." on the command line replaces the
 * report by a check of the rounds of writes the board was cut off in
 * before: in round R's directory /data/cut/R every numbered file up to MR
 * (the last one whose "synced" line the harness saw) is whole, and a later
 * one is absent or holds a beginning of its bytes or zeros of a hole,
 * never other bytes; then a new file is written, synced and read back.
 * With "flash_writer" too, the next round follows: numbered files written
 * and fsync'd one by one, each reported as "flash_init: synced N of round
 * R", until the harness cuts the power.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "dev_nodes.h"
#include "file_text.h"
#include "mtd_index.h"
#include "tap.h"

#define MTD_CHAR_MAJOR 90
#define MTDIOC_ERASE 0x80084d02u
#define JFFS2_NODE_MAGIC 0x1985
#define OVERLAY_MAGIC 0x794c7630
#define BIG_SIZE (2u << 20)
#define NAMES 1000

/* Whether the root and its writable layer are UBI volumes. */
static int on_ubi;

struct mtd_range {
    uint32_t start;
    uint32_t length;
};

/* The bytes of a generated file: a mixing hash of each byte's word offset
 * and the seed, which no compressor shrinks. */
static void fill(unsigned char *buf, size_t len, uint32_t seed, size_t at)
{
    for (size_t i = 0; i < len; i++) {
        uint32_t x = (uint32_t)((at + i) >> 2) ^ seed;
        x ^= x >> 16;
        x *= 0x85ebca6bu;
        x ^= x >> 13;
        x *= 0xc2b2ae35u;
        x ^= x >> 16;
        buf[i] = (unsigned char)(x >> (8 * ((at + i) & 3)));
    }
}

static unsigned char block[65536], back[65536];

static int write_generated(const char *path, size_t size, uint32_t seed)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return -1;
    int bad = 0;
    for (size_t at = 0; at < size && !bad; at += sizeof block) {
        size_t n = size - at < sizeof block ? size - at : sizeof block;
        fill(block, n, seed, at);
        bad = write(fd, block, n) != (ssize_t)n;
    }
    if (fsync(fd))
        bad = 1;
    return close(fd) || bad ? -1 : 0;
}

static int check_generated(const char *path, size_t size, uint32_t seed)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    struct stat st;
    int good = fstat(fd, &st) == 0 && (size_t)st.st_size == size;
    for (size_t at = 0; at < size && good; at += sizeof block) {
        size_t n = size - at < sizeof block ? size - at : sizeof block;
        fill(block, n, seed, at);
        size_t got = 0;
        while (got < n) {
            ssize_t r = read(fd, back + got, n - got);
            if (r <= 0)
                break;
            got += (size_t)r;
        }
        good = got == n && !memcmp(block, back, n);
    }
    close(fd);
    return good;
}

static int put(const char *path, const char *data)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, data, strlen(data));
    return close(fd) || n != (ssize_t)strlen(data) ? -1 : 0;
}

static int append(const char *path, const char *data)
{
    int fd = open(path, O_WRONLY | O_APPEND);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, data, strlen(data));
    return close(fd) || n != (ssize_t)strlen(data) ? -1 : 0;
}

static int has_text(const char *path, const char *want)
{
    return !strcmp(read_text(path), want);
}

/* The lower file the image maker wrote, and what the first boot appends. */
#define LOWER_TEXT "kept in the read-only root\n"
#define APPENDED "appended through the overlay\n"

/* Erases the whole partition mtdN through its character device when no
 * erase block of it starts with a JFFS2 node: an area left erased by the
 * image (or holding its end-of-file-system marker) is formatted once,
 * while one that JFFS2 has used, even if cut off before it wrote its first
 * block, is kept. */
static int format_partition(int idx)
{
    char path[64];
    snprintf(path, sizeof path, "/sys/class/mtd/mtd%d/size", idx);
    unsigned long size = strtoul(read_text(path), NULL, 0);
    snprintf(path, sizeof path, "/sys/class/mtd/mtd%d/erasesize", idx);
    unsigned long erasesize = strtoul(read_text(path), NULL, 0);
    if (!size || !erasesize)
        return -1;
    if (mknod("/tmp/mtd-data", S_IFCHR | 0600, makedev(MTD_CHAR_MAJOR, 2 * idx)) && errno != EEXIST)
        return -1;
    int fd = open("/tmp/mtd-data", O_RDWR);
    if (fd < 0)
        return -1;
    int err = 0, used = 0;
    for (unsigned long at = 0; at < size && !used && !err; at += erasesize) {
        unsigned char head[2];
        if (pread(fd, head, sizeof head, (off_t)at) != sizeof head)
            err = -1;
        else
            used = ((head[0] << 8) | head[1]) == JFFS2_NODE_MAGIC;
    }
    if (!used && !err) {
        printf("flash_init: formatting rootfs_data (%lu KiB)\n", size >> 10);
        for (unsigned long at = 0; at < size && !err; at += erasesize) {
            struct mtd_range r = {(uint32_t)at, (uint32_t)erasesize};
            err = ioctl(fd, MTDIOC_ERASE, &r);
        }
    }
    close(fd);
    unlink("/tmp/mtd-data");
    return err;
}

/* Mounts everything and enters the overlay; 0 or a message. */
static const char *early_mounts(int *writable)
{
    *writable = 0;
    if (mount("proc", "/proc", "proc", 0, NULL))
        return "mount of /proc";
    if (mount("sysfs", "/sys", "sysfs", 0, NULL))
        return "mount of /sys";
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"))
        return "mount of /tmp";
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755,size=64k"))
        return "mount of /dev";
    if (dev_nodes_make("/dev"))
        return "the device nodes of /dev";
    on_ubi = access("/sys/class/ubi/ubi0", F_OK) == 0;
    int data = mtd_index("rootfs_data");
    if (on_ubi) {
        if (mount("ubi0:rootfs_data", "/overlay", "ubifs", 0, NULL) == 0)
            *writable = 1;
    } else if (data < 0) {
        return "no rootfs_data partition";
    } else if (!format_partition(data) && mount("mtd:rootfs_data", "/overlay", "jffs2", 0, NULL) == 0) {
        *writable = 1;
    }
    if (!*writable) {
        /* A flash that cannot be written: the overlay lives in memory. */
        printf("flash_init: no writable rootfs_data (errno %d), overlay on tmpfs\n", errno);
        if (mount("tmpfs", "/overlay", "tmpfs", 0, NULL))
            return "mount of a tmpfs on /overlay";
    }
    if ((mkdir("/overlay/upper", 0755) && errno != EEXIST) || (mkdir("/overlay/work", 0755) && errno != EEXIST))
        return "the overlay's directories";
    if (mount("overlay", "/mnt", "overlay", 0, "lowerdir=/,upperdir=/overlay/upper,workdir=/overlay/work"))
        return "mount of the overlay";
    static const char *const moved[] = {"/proc", "/sys", "/tmp", "/dev", "/overlay"};
    for (size_t i = 0; i < sizeof moved / sizeof moved[0]; i++) {
        char to[64];
        snprintf(to, sizeof to, "/mnt%s", moved[i]);
        if (mount(moved[i], to, NULL, MS_MOVE, NULL))
            return "moving a mount into the overlay";
    }
    if (chdir("/mnt") || syscall(SYS_pivot_root, ".", "rom") || chroot(".") || chdir("/"))
        return "pivot_root into the overlay";
    return NULL;
}

static int count_names(const char *path)
{
    DIR *d = opendir(path);
    if (!d)
        return -1;
    int n = 0;
    struct dirent *e;
    while ((e = readdir(d)))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            n++;
    closedir(d);
    return n;
}

static int make_names(void)
{
    if (mkdir("/data/names", 0755))
        return -1;
    for (int i = 0; i < NAMES; i++) {
        char path[64];
        snprintf(path, sizeof path, "/data/names/entry-%04d", i);
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || close(fd))
            return -1;
    }
    return 0;
}

/* The board's fixed partitions and the ones split out of "firmware". */
static void check_partitions(void)
{
    static const char *const names[] = {"firmware", "config", "loader", "kernel", "rootfs", "rootfs_data"};
    static const char *const ubi_names[] = {"firmware", "config", "loader", "kernel", "ubi"};
    int all = 1;
    if (on_ubi) {
        for (size_t i = 0; i < sizeof ubi_names / sizeof ubi_names[0]; i++)
            all &= mtd_index(ubi_names[i]) >= 0;
    } else {
        for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
            all &= mtd_index(names[i]) >= 0;
    }
    if (!all)
        tap_diag("/proc/mtd:\n%s", read_text("/proc/mtd"));
    tap_ok(all, "/proc/mtd lists the fixed and the split partitions");
}

static void first_boot(void)
{
    tap_plan(12);
    check_partitions();
    struct statfs before, after;
    tap_ok(statfs("/overlay", &before) == 0, "statfs of /overlay");
    int made = mkdir("/data", 0755) == 0 && put("/data/created", "created on the first boot\n") == 0 &&
               put("/data/to-rename", "renamed on the first boot\n") == 0 &&
               rename("/data/to-rename", "/data/renamed") == 0 && put("/data/to-remove", "removed\n") == 0 &&
               unlink("/data/to-remove") == 0 && put("/data/truncated", "0123456789abcdef") == 0 &&
               truncate("/data/truncated", 6) == 0 && link("/data/created", "/data/hard-link") == 0 &&
               symlink("created", "/data/sym-link") == 0;
    tap_ok(made, "files created, renamed, removed and truncated, hard and symbolic links (errno %d)",
           made ? 0 : errno);
    tap_ok(setxattr("/data/created", "user.flash", "on the overlay", 14, 0) == 0, "an extended attribute is set");
    tap_ok(write_generated("/data/big", BIG_SIZE, 0x5eed) == 0, "a 2 MiB file is written and synced");
    tap_ok(make_names() == 0 && count_names("/data/names") == NAMES, "a directory of %d names", NAMES);
    struct stat st;
    int copied = append("/etc/lower-file", APPENDED) == 0 && stat("/etc/lower-file", &st) == 0 &&
                 (st.st_mode & 07777) == 0640 && has_text("/etc/lower-file", LOWER_TEXT APPENDED) &&
                 stat("/overlay/upper/etc/lower-file", &st) == 0;
    tap_ok(copied, "a lower file copied up keeps its content and mode");
    int hidden = unlink("/etc/hidden-file") == 0 && access("/etc/hidden-file", F_OK) && errno == ENOENT &&
                 access("/rom/etc/hidden-file", F_OK) == 0 && lstat("/overlay/upper/etc/hidden-file", &st) == 0 &&
                 S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0);
    tap_ok(hidden, "a whiteout hides a lower file");
    sync();
    tap_ok(statfs("/overlay", &after) == 0 && after.f_bfree < before.f_bfree &&
               (before.f_bfree - after.f_bfree) * after.f_bsize >= BIG_SIZE,
           "free space on /overlay falls as data is written (%llu to %llu blocks of %lu)",
           (unsigned long long)before.f_bfree, (unsigned long long)after.f_bfree, (unsigned long)after.f_bsize);
    tap_ok(has_text("/rom/etc/lower-file", LOWER_TEXT), "the lower file is unchanged on /rom");
    tap_ok(put("/etc/flash-state", "1\n") == 0, "the state file is written");
    sync();
    struct statfs sf;
    tap_ok(statfs("/", &sf) == 0 && (unsigned long)sf.f_type == OVERLAY_MAGIC, "/ is the overlay");
}

/* The boot of a flash without the workload: the partitions, the overlay,
 * the device nodes and the count of boots in the state file. */
static void short_check(void)
{
    tap_plan(4);
    check_partitions();
    struct statfs sf;
    tap_ok(statfs("/", &sf) == 0 && (unsigned long)sf.f_type == OVERLAY_MAGIC, "/ is the overlay");
    char buf[64];
    int null = open("/dev/null", O_RDWR), zero = open("/dev/zero", O_RDONLY), kmsg = open("/dev/kmsg", O_RDONLY);
    int ptmx = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    int nodes = null >= 0 && write(null, "x", 1) == 1 && zero >= 0 && read(zero, buf, 4) == 4 && !buf[0] &&
                kmsg >= 0 && ptmx >= 0 && access("/dev/pts/0", F_OK) == 0;
    int fds[] = {null, zero, kmsg, ptmx};
    for (size_t i = 0; i < sizeof fds / sizeof fds[0]; i++)
        if (fds[i] >= 0)
            close(fds[i]);
    tap_ok(nodes, "/dev/null, zero, kmsg and ptmx with its devpts slave open");
    long boots = strtol(read_text("/etc/flash-boots"), NULL, 10) + 1;
    char count[32];
    snprintf(count, sizeof count, "%ld\n", boots);
    int kept = put("/etc/flash-boots", count) == 0;
    sync();
    tap_ok(kept && has_text("/etc/flash-boots", count), "boot %ld of this flash, counted in /etc/flash-boots", boots);
}

static void later_boot(void)
{
    tap_plan(10);
    check_partitions();
    tap_ok(has_text("/etc/flash-state", "1\n"), "the state file of the first boot");
    struct stat a, b;
    int files = has_text("/data/created", "created on the first boot\n") &&
                has_text("/data/renamed", "renamed on the first boot\n") && access("/data/to-rename", F_OK) &&
                access("/data/to-remove", F_OK) && has_text("/data/truncated", "012345");
    tap_ok(files, "created, renamed, removed and truncated files as they were left");
    char target[64];
    ssize_t len = readlink("/data/sym-link", target, sizeof target);
    tap_ok(stat("/data/created", &a) == 0 && stat("/data/hard-link", &b) == 0 && a.st_ino == b.st_ino &&
               a.st_nlink == 2 && len == 7 && !memcmp(target, "created", 7),
           "the hard link and the symbolic link");
    char value[32];
    ssize_t vlen = getxattr("/data/created", "user.flash", value, sizeof value);
    tap_ok(vlen == 14 && !memcmp(value, "on the overlay", 14), "the extended attribute");
    tap_ok(check_generated("/data/big", BIG_SIZE, 0x5eed), "the 2 MiB file reads back byte for byte");
    char path[64];
    snprintf(path, sizeof path, "/data/names/entry-%04d", NAMES - 1);
    tap_ok(count_names("/data/names") == NAMES && access(path, F_OK) == 0, "the directory of %d names", NAMES);
    tap_ok(has_text("/etc/lower-file", LOWER_TEXT APPENDED) && stat("/etc/lower-file", &a) == 0 &&
               (a.st_mode & 07777) == 0640,
           "the copied-up file");
    tap_ok(access("/etc/hidden-file", F_OK) && access("/rom/etc/hidden-file", F_OK) == 0,
           "the whiteout still hides the lower file");
    tap_ok(has_text("/rom/etc/lower-file", LOWER_TEXT), "the lower file is unchanged on /rom");
}

/* The files of the power-cut rounds: their size and bytes by number. */
#define CUT_FILES 40
#define CUT_ROUNDS 32

static size_t cut_size(int round, int n)
{
    return 1024 + (size_t)((round * 977 + n * 731) % 3072);
}

static uint32_t cut_seed(int round, int n)
{
    return 0xc0ffee00u + (uint32_t)(round * 1000 + n);
}

/* Whether the file holds the first bytes of cut file (round, n), or all of
 * them with whole; what differs goes to the TAP stream. A file that was
 * not yet synced may also hold zeros: writeback writes the inode with its
 * new size before the data, so a cut in between leaves a hole, never other
 * bytes. */
static int cut_file_ok(const char *path, int round, int n, int whole)
{
    size_t size = cut_size(round, n);
    struct stat st;
    if (stat(path, &st) || (size_t)st.st_size > size || (whole && (size_t)st.st_size != size)) {
        tap_diag("%s: %lld bytes, %zu written", path, (long long)st.st_size, size);
        return 0;
    }
    int fd = open(path, O_RDONLY);
    size_t got = 0;
    while (fd >= 0 && got < (size_t)st.st_size) {
        ssize_t r = read(fd, back + got, (size_t)st.st_size - got);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    if (fd >= 0)
        close(fd);
    fill(block, got, cut_seed(round, n), 0);
    for (size_t at = 0; at < got; at++) {
        if (back[at] != block[at] && (whole || back[at])) {
            tap_diag("%s: %zu bytes, byte %zu is %#x, not %#x", path, got, at, back[at], block[at]);
            return 0;
        }
    }
    if (got != (size_t)st.st_size)
        tap_diag("%s: %zu of %lld bytes read", path, got, (long long)st.st_size);
    return got == (size_t)st.st_size;
}

/* The round's directory: the files up to last whole, the others absent or
 * cut short, and nothing else. */
static int check_round(int round, int last)
{
    char dir[64], path[96];
    snprintf(dir, sizeof dir, "/data/cut/%d", round);
    int names = count_names(dir);
    if (names < last + 1 || names > CUT_FILES)
        return 0;
    int found = 0;
    for (int n = 0; n < CUT_FILES; n++) {
        snprintf(path, sizeof path, "%s/%d", dir, n);
        if (access(path, F_OK)) {
            if (n <= last)
                return 0;
            continue;
        }
        found++;
        if (!cut_file_ok(path, round, n, n <= last))
            return 0;
    }
    return found == names;
}

/* The checks of the rounds in list; their count. */
static int cut_checks(const char *list)
{
    int last[CUT_ROUNDS], rounds = 0;
    for (const char *p = list; *p && *p != ' ' && *p != '\n' && rounds < CUT_ROUNDS;) {
        char *end;
        last[rounds++] = (int)strtol(p, &end, 10);
        p = *end == ',' ? end + 1 : end;
    }
    tap_plan(rounds + 2);
    check_partitions();
    for (int r = 0; r < rounds; r++)
        tap_ok(check_round(r, last[r]), "round %d: files up to %d whole, none with bytes never written", r, last[r]);
    char path[96];
    snprintf(path, sizeof path, "/data/cut/new-%d", rounds);
    int dirs = (mkdir("/data", 0755) == 0 || errno == EEXIST) && (mkdir("/data/cut", 0755) == 0 || errno == EEXIST);
    tap_ok(dirs && write_generated(path, 10000, 0xabcd) == 0 && check_generated(path, 10000, 0xabcd),
           "a new file is written and synced after %d cuts", rounds);
    return rounds;
}

/* Round rounds of writes, until the power is cut. */
static void cut_writer(int rounds)
{
    char dir[64], path[96];
    snprintf(dir, sizeof dir, "/data/cut/%d", rounds);
    if (mkdir(dir, 0755)) {
        printf("flash_init: no directory for round %d (errno %d)\n", rounds, errno);
        return;
    }
    printf("flash_init: writing round %d\n", rounds);
    for (int n = 0; n < CUT_FILES; n++) {
        snprintf(path, sizeof path, "%s/%d", dir, n);
        if (write_generated(path, cut_size(rounds, n), cut_seed(rounds, n))) {
            printf("flash_init: writing %s failed (errno %d)\n", path, errno);
            return;
        }
        printf("flash_init: synced %d of round %d\n", n, rounds);
    }
    printf("flash_init: round %d written whole\n", rounds);
    for (;;)
        pause();
}

int main(void)
{
    int writable, cut_rounds = 0, writer = 0;
    const char *failed = early_mounts(&writable);
    tap_timeout(240);
    if (failed) {
        tap_plan(1);
        tap_ok(0, "early mounts: %s (errno %d)", failed, errno);
        tap_diag("/proc/mtd:\n%s", read_text("/proc/mtd"));
    } else if (!writable) {
        /* A read-only flash: the root and an overlay in memory still work. */
        tap_plan(3);
        check_partitions();
        struct statfs sf;
        tap_ok(statfs("/", &sf) == 0 && (unsigned long)sf.f_type == OVERLAY_MAGIC, "/ is the overlay");
        tap_ok(put("/tmp/probe", "x\n") == 0, "a file can be written in /tmp");
    } else if (strstr(read_text("/proc/cmdline"), "flash_cut=")) {
        static char cmdline[4096];
        snprintf(cmdline, sizeof cmdline, "%s", read_text("/proc/cmdline"));
        cut_rounds = cut_checks(strstr(cmdline, "flash_cut=") + strlen("flash_cut="));
        writer = strstr(cmdline, "flash_writer") != NULL;
    } else if (!strstr(read_text("/proc/cmdline"), "flash_workload")) {
        short_check();
    } else if (access("/etc/flash-state", F_OK) == 0) {
        later_boot();
    } else {
        first_boot();
    }
    int status = tap_done();
    tap_timeout(0);
    if (failed)
        return status;
    if (writer && !status)
        cut_writer(cut_rounds);
    if (strstr(read_text("/proc/cmdline"), "flash_init=reboot")) {
        sync();
        reboot(RB_AUTOBOOT);
        return 1;
    }
    /* The serial line as the shell's controlling terminal (the console
     * device never becomes one), so that the interrupt character reaches
     * its foreground job. */
    setsid();
    int tty = open("/dev/ttyS0", O_RDWR);
    if (tty >= 0) {
        for (int i = 0; i < 3; i++)
            dup2(tty, i);
        if (tty > 2)
            close(tty);
    }
    char *const argv[] = {"sh", NULL};
    char *const envp[] = {"PATH=/bin:/sbin", "HOME=/", "TERM=vt100", "PS1=orvek# ", NULL};
    execve("/bin/sh", argv, envp);
    printf("flash_init: no shell on the root (errno %d)\n", errno);
    return status;
}
