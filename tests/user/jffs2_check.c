/*
 * Run as /init on the reference board whose NOR flash holds a kernel image
 * and a SquashFS in "firmware" (make-firmware's uimage-squashfs.bin), so
 * that the split gives "rootfs_data": JFFS2 on that partition, booted twice
 * on the same flash file. The first boot finds the partition starting with
 * the end-of-file-system marker and mounts it empty, checks the mount (its
 * options in /proc/mounts, the statfs magic, the collection thread's name
 * and niceness), writes a tree with extended attributes and ACLs, fills the
 * partition until ENOSPC, deletes the filler and waits until writes succeed
 * again. The second boot finds the tree as the first left it. Reported in
 * TAP.
 *
 * Booted with "jffs2_check=loop" it reports what an earlier boot, cut off
 * at some point, left ("found gen N"), then writes and fsyncs a new file
 * and renames it over the old one in a loop until the board is stopped,
 * telling each finished round on the console ("fsynced N").
 *
 * Booted with "jffs2_check=image" it lists the tree it finds (an image made
 * by mkfs.jffs2) as "entry PATH MODE SIZE HASH" lines, HASH being the
 * 32-bit FNV-1a of a file's bytes or a link's target, for the host to
 * compare with the tree the image was made from.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "tap.h"

#define JFFS2_MAGIC 0x72b6

static char text[16384];

static const char *read_text(const char *path)
{
    int fd = open(path, O_RDONLY);
    size_t got = 0;
    ssize_t n = 1;
    while (fd >= 0 && n > 0 && got < sizeof text - 1) {
        n = read(fd, text + got, sizeof text - 1 - got);
        if (n > 0)
            got += (size_t)n;
    }
    if (fd >= 0)
        close(fd);
    text[got] = '\0';
    return text;
}

static int mtd_index(const char *name)
{
    char want[64];
    snprintf(want, sizeof want, " \"%s\"\n", name);
    const char *t = read_text("/proc/mtd");
    for (const char *line = t; *line;) {
        const char *end = strchr(line, '\n');
        if (!end)
            break;
        int idx;
        const char *q = strstr(line, want);
        if (q && q < end + 1 && sscanf(line, "mtd%d:", &idx) == 1)
            return idx;
        line = end + 1;
    }
    return -1;
}

/* The niceness of the task named comm, or -100 when there is none. */
static int nice_of(const char *comm)
{
    DIR *d = opendir("/proc");
    struct dirent *de;
    int found = -100;
    char want[64];
    snprintf(want, sizeof want, "(%s)", comm);
    while (d && (de = readdir(d)) && found == -100) {
        if (de->d_name[0] < '0' || de->d_name[0] > '9')
            continue;
        char path[300];
        snprintf(path, sizeof path, "/proc/%s/stat", de->d_name);
        const char *s = read_text(path);
        const char *name = strchr(s, '(');
        const char *close_paren = strrchr(s, ')');
        if (!name || !close_paren || (size_t)(close_paren - name + 1) != strlen(want) ||
            strncmp(name, want, strlen(want)))
            continue;
        /* Fields after the name: state is the 3rd; niceness is the 19th. */
        const char *p = close_paren + 2;
        for (int field = 3; field < 19 && p; field++) {
            p = strchr(p, ' ');
            if (p)
                p++;
        }
        if (p)
            found = atoi(p);
    }
    if (d)
        closedir(d);
    return found;
}

static int write_file(const char *path, const char *data, size_t len)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, data, len);
    int ok = n == (ssize_t)len && fsync(fd) == 0;
    close(fd);
    return ok ? 0 : -1;
}

static int file_is(const char *path, const char *want, size_t len)
{
    static char buf[200000];
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return n == (ssize_t)len && !memcmp(buf, want, len);
}

/* An ACL in the attribute format of the system calls. */
static size_t vfs_acl(unsigned char *out, const uint16_t (*entries)[2], const uint32_t *ids, int n)
{
    /* Little-endian fields, the board being big-endian. */
    out[0] = 2, out[1] = out[2] = out[3] = 0;
    for (int i = 0; i < n; i++) {
        unsigned char *e = out + 4 + 8 * i;
        e[0] = (unsigned char)entries[i][0], e[1] = (unsigned char)(entries[i][0] >> 8);
        e[2] = (unsigned char)entries[i][1], e[3] = (unsigned char)(entries[i][1] >> 8);
        e[4] = (unsigned char)ids[i], e[5] = (unsigned char)(ids[i] >> 8);
        e[6] = (unsigned char)(ids[i] >> 16), e[7] = (unsigned char)(ids[i] >> 24);
    }
    return 4 + 8 * (size_t)n;
}

static const uint16_t access_entries[5][2] = {{1, 6}, {2, 4}, {4, 4}, {0x10, 4}, {0x20, 0}};
static const uint32_t access_ids[5] = {0xffffffff, 4242, 0xffffffff, 0xffffffff, 0xffffffff};
static const uint16_t default_entries[3][2] = {{1, 7}, {4, 5}, {0x20, 1}};
static const uint32_t default_ids[3] = {0xffffffff, 0xffffffff, 0xffffffff};

static char after[100000];

static int first_boot(int idx)
{
    tap_plan(10);
    char gcd[32];
    snprintf(gcd, sizeof gcd, "jffs2_gcd_mtd%d", idx);
    int nice = nice_of(gcd);
    tap_ok(nice == 10, "/proc shows \"%s\" at nice 10 (%d)", gcd, nice);

    TAP_SYSCALL_OK(mkdir("/mnt/d", 0755));
    static const char hello[] = "hello from the first boot\n";
    int made = write_file("/mnt/d/f", hello, sizeof hello - 1) == 0 &&
               setxattr("/mnt/d/f", "user.color", "blue", 4, 0) == 0 &&
               setxattr("/mnt/d", "trusted.note", "kept", 4, 0) == 0;
    unsigned char acl[64];
    size_t n = vfs_acl(acl, access_entries, access_ids, 5);
    made = made && setxattr("/mnt/d/f", "system.posix_acl_access", acl, n, 0) == 0;
    n = vfs_acl(acl, default_entries, default_ids, 3);
    made = made && setxattr("/mnt/d", "system.posix_acl_default", acl, n, 0) == 0;
    if (!tap_ok(made, "a tree with attributes, an access ACL and a default ACL is written"))
        tap_diag("errno %d", errno);

    /* Fill the partition by appending until it is full. */
    struct statfs before;
    statfs("/mnt", &before);
    int fd = open("/mnt/filler", O_WRONLY | O_CREAT, 0644);
    static char chunk[65536];
    for (size_t i = 0; i < sizeof chunk; i++)
        chunk[i] = (char)(i * 7 + i / 251);
    long total = 0;
    int err = 0;
    while (fd >= 0) {
        ssize_t w = write(fd, chunk, sizeof chunk);
        if (w < 0) {
            err = errno;
            break;
        }
        total += w;
        chunk[0]++;
    }
    if (fd >= 0)
        close(fd);
    tap_ok(err == ENOSPC && total > 1000000, "writing fills the partition until ENOSPC (%ld bytes, errno %d)",
           total, err);
    struct statfs full;
    statfs("/mnt", &full);
    TAP_SYSCALL_OK(unlink("/mnt/filler"));

    /* Writes succeed again once the thread has collected. */
    int ok = 0;
    for (int tries = 0; tries < 120 && !ok; tries++) {
        ok = write_file("/mnt/after", after, sizeof after) == 0;
        if (!ok) {
            struct timespec ts = {0, 250000000};
            nanosleep(&ts, NULL);
        }
    }
    tap_ok(ok, "after the deletion a 100000-byte write succeeds");
    struct statfs later;
    int grew = 0;
    for (int tries = 0; tries < 120 && !grew; tries++) {
        statfs("/mnt", &later);
        grew = later.f_bavail > full.f_bavail + 50;
        if (!grew) {
            struct timespec ts = {0, 250000000};
            nanosleep(&ts, NULL);
        }
    }
    tap_ok(grew, "statfs free space recovers (%lu blocks when full, %lu later)", (unsigned long)full.f_bavail,
           (unsigned long)later.f_bavail);
    tap_ok(write_file("/mnt/marker", "1", 1) == 0, "the marker of the first boot is written");
    TAP_SYSCALL_OK(umount("/mnt"));
    return 0;
}

static int second_boot(void)
{
    tap_plan(7);
    static const char hello[] = "hello from the first boot\n";
    tap_ok(file_is("/mnt/d/f", hello, sizeof hello - 1) && file_is("/mnt/after", after, sizeof after),
           "the files of the first boot read back");
    char v[64];
    ssize_t n = getxattr("/mnt/d/f", "user.color", v, sizeof v);
    ssize_t t = getxattr("/mnt/d", "trusted.note", v + 32, 32);
    tap_ok(n == 4 && !memcmp(v, "blue", 4) && t == 4 && !memcmp(v + 32, "kept", 4),
           "the attributes of the first boot read back");
    unsigned char acl[64], want[64];
    n = getxattr("/mnt/d/f", "system.posix_acl_access", acl, sizeof acl);
    size_t wn = vfs_acl(want, access_entries, access_ids, 5);
    tap_ok(n == (ssize_t)wn && !memcmp(acl, want, wn), "the access ACL reads back (%zd bytes)", n);
    n = getxattr("/mnt/d", "system.posix_acl_default", acl, sizeof acl);
    wn = vfs_acl(want, default_entries, default_ids, 3);
    tap_ok(n == (ssize_t)wn && !memcmp(acl, want, wn), "the default ACL reads back (%zd bytes)", n);
    struct stat st;
    tap_ok(stat("/mnt/filler", &st) == -1 && errno == ENOENT, "the deleted filler stays deleted");
    TAP_SYSCALL_OK(umount("/mnt"));
    return 0;
}


/* A generation's contents: its number in decimal, then bytes made from it,
 * so that a torn or mixed file shows. */
static void gen_data(char *buf, size_t len, unsigned gen)
{
    for (size_t i = 0; i < len; i++)
        buf[i] = (char)((gen * 131 + i / 64) & 0x7f);
    snprintf(buf, 16, "%14u\n", gen);
}

static void say(const char *fmt, unsigned a)
{
    char line[96];
    int n = snprintf(line, sizeof line, fmt, a);
    tap_write_all(line, (size_t)n);
}

static int loop_boot(void)
{
    static char buf[20000], want[20000];
    unsigned gen = 0;
    int fd = open("/mnt/cur", O_RDONLY);
    if (fd >= 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        gen = n > 0 ? (unsigned)strtoul(buf, NULL, 10) : 0;
        gen_data(want, sizeof want, gen);
        if (n != (ssize_t)sizeof want || memcmp(buf, want, sizeof want)) {
            say("found a torn file of %u bytes\n", (unsigned)n);
            for (size_t at = 0; n > 0 && at < (size_t)n; at += 4096)
                say("page differs: %u\n", (unsigned)(memcmp(buf + at, want + at, 64) != 0));
            return 1;
        }
    }
    say("found gen %u\n", gen);
    for (unsigned i = gen + 1;; i++) {
        gen_data(buf, sizeof buf, i);
        /* A rename cut short may have left both names on one file: each
         * round starts from a new one. */
        if (unlink("/mnt/tmp") && errno != ENOENT) {
            say("unlink failed: %u\n", (unsigned)errno);
            return 1;
        }
        fd = open("/mnt/tmp", O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || write(fd, buf, sizeof buf) != (ssize_t)sizeof buf || fsync(fd)) {
            say("write failed: %u\n", (unsigned)errno);
            return 1;
        }
        close(fd);
        if (rename("/mnt/tmp", "/mnt/cur")) {
            say("rename failed: %u\n", (unsigned)errno);
            return 1;
        }
        say("fsynced %u\n", i);
    }
}

static uint32_t fnv1a(uint32_t h, const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

static int list_tree(const char *dir, const char *rel)
{
    DIR *d = opendir(dir);
    if (!d)
        return 1;
    struct dirent *de;
    int bad = 0;
    while ((de = readdir(d))) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
            continue;
        char path[512], r[512];
        snprintf(path, sizeof path, "%s/%s", dir, de->d_name);
        snprintf(r, sizeof r, "%s/%s", rel, de->d_name);
        struct stat st;
        if (lstat(path, &st)) {
            bad = 1;
            continue;
        }
        uint32_t h = 2166136261u;
        if (S_ISREG(st.st_mode)) {
            static unsigned char buf[65536];
            int fd = open(path, O_RDONLY);
            ssize_t n = 0;
            while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
                h = fnv1a(h, buf, (size_t)n);
            if (fd < 0 || n < 0)
                bad = 1;
            else
                close(fd);
        } else if (S_ISLNK(st.st_mode)) {
            char target[512];
            ssize_t n = readlink(path, target, sizeof target);
            if (n < 0)
                bad = 1;
            h = fnv1a(h, (const unsigned char *)target, n > 0 ? (size_t)n : 0);
        }
        char line[700];
        int n = snprintf(line, sizeof line, "entry %s %o %lld %08x\n", r, (unsigned)st.st_mode,
                         S_ISDIR(st.st_mode) ? 0LL : (long long)st.st_size, (unsigned)h);
        tap_write_all(line, (size_t)n);
        if (S_ISDIR(st.st_mode))
            bad |= list_tree(path, r);
    }
    closedir(d);
    return bad;
}

int main(void)
{
    tap_timeout(240);
    mount("proc", "/proc", "proc", 0, NULL);
    mkdir("/mnt", 0755);
    int idx = mtd_index("rootfs_data");
    if (idx < 0 || mount("mtd:rootfs_data", "/mnt", "jffs2", 0, "compr=none,rp_size=64")) {
        tap_plan(1);
        tap_ok(0, "mount \"mtd:rootfs_data\" as jffs2 (partition %d, errno %d)", idx, errno);
        tap_diag("/proc/mtd:\n%s", read_text("/proc/mtd"));
        return tap_done();
    }
    if (strstr(read_text("/proc/cmdline"), "jffs2_check=loop"))
        return loop_boot();
    if (strstr(read_text("/proc/cmdline"), "jffs2_check=image")) {
        int bad = list_tree("/mnt", "");
        tap_write_all(bad ? "listing failed\n" : "listing done\n", bad ? 15 : 13);
        return bad || umount("/mnt");
    }
    struct statfs sf;
    int magic_ok = statfs("/mnt", &sf) == 0 && (unsigned long)sf.f_type == JFFS2_MAGIC;
    const char *mounts = read_text("/proc/mounts");
    const char *line = strstr(mounts, "/mnt jffs2 ");
    const char *eol = line ? strchr(line, '\n') : NULL;
    const char *opt = line ? strstr(line, ",compr=none,rp_size=64") : NULL;
    int opts_ok = line && opt && opt < eol;
    if (!opts_ok)
        tap_diag("/proc/mounts:\n%s", mounts);
    for (size_t i = 0; i < sizeof after; i++)
        after[i] = (char)('a' + i % 23);
    struct stat st;
    int second = stat("/mnt/marker", &st) == 0;
    if (second)
        second_boot();
    else
        first_boot(idx);
    tap_ok(magic_ok && opts_ok, "statfs gives the magic 0x%x and /proc/mounts shows \",compr=none,rp_size=64\"",
           JFFS2_MAGIC);
    return tap_done();
}
