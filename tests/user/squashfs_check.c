/*
 * Run as /init on the reference board with a flash file made by
 * make-squashfs-flash: the firmware split names the SquashFS after the
 * kernel image "rootfs"; this program mounts its block device read-only and
 * checks every entry against /manifest, which the host made from unsquashfs
 * (path, mode, owner, size, and a file's SHA-256, a link's target or a
 * device's number), and that each directory holds exactly the manifest's
 * names. The gzip image in "config" is refused. Reported in TAP.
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
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tap.h"

/* The program hashes, looks up and compares; the manifest drives the work. It finds partitions by
   name in /proc/mtd, loads /manifest into a fixed table, mounts the image and runs check_entry
   once per table row. Names that exist only in the image are caught from the other side, when a
   directory row lists its contents and looks each name up in the same table. So /proc must be
   mounted before the partition lookup, and the table filled before the entry checks. Text read
   from /proc shares one static buffer, which the next read overwrites. */
#define SQUASHFS_MAGIC 0x73717368
/* Linux's block major for mtdblock devices; the minor is the partition's index. */
#define MTDBLOCK_MAJOR 31
#define MAX_ENTRIES 1024

/* ---- SHA-256 ---- */

struct sha256 {
    uint32_t h[8];
    /* Counts every byte passed to sha256_update, padding included. */
    uint64_t len;
    unsigned char block[64];
    /* Bytes waiting in block, 0 to 63 between calls: a full block is compressed at once. */
    unsigned fill;
};

static const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

/* n must be 1 to 31, since a shift by 32 is undefined; the callers here pass 2 to 25. */
static uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static void sha256_init(struct sha256 *s)
{
    static const uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(s->h, iv, sizeof iv);
    s->len = 0;
    s->fill = 0;
}

/* Folds one 64-byte block into h: the block becomes 16 big-endian words, these are stretched to
   64, and each drives one round over a working copy of h. */
static void sha256_block(struct sha256 *s, const unsigned char *p)
{
    uint32_t w[64], v[8];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    memcpy(v, s->h, sizeof v);
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = v[7] + (ror(v[4], 6) ^ ror(v[4], 11) ^ ror(v[4], 25)) + ((v[4] & v[5]) ^ (~v[4] & v[6])) + K[i] + w[i];
        uint32_t t2 = (ror(v[0], 2) ^ ror(v[0], 13) ^ ror(v[0], 22)) + ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
        /* Moves every working word up one place, dropping the old v[7]; the ranges overlap, so
           memcpy would not do. t1 and t2 must be computed first. After the move v[4] holds the old
           v[3], so adding t1 completes it, and v[0] is a stale copy until it is overwritten. */
        memmove(v + 1, v, 7 * sizeof v[0]);
        v[4] += t1;
        v[0] = t1 + t2;
    }
    for (int i = 0; i < 8; i++)
        s->h[i] += v[i];
}

/* Takes input in pieces of any length. With fill at 60 and n at 10, the first pass takes 4 bytes
   and compresses the block, the second leaves 6 waiting. */
static void sha256_update(struct sha256 *s, const unsigned char *p, size_t n)
{
    s->len += n;
    while (n) {
        size_t take = 64 - s->fill < n ? 64 - s->fill : n;
        memcpy(s->block + s->fill, p, take);
        s->fill += take;
        p += take;
        n -= take;
        if (s->fill == 64) {
            sha256_block(s, s->block);
            s->fill = 0;
        }
    }
}

/* Pads, then writes 64 hex digits and a NUL. The padding goes through the same state, so s needs
   sha256_init before it can hash anything else. */
static void sha256_hex(struct sha256 *s, char out[65])
{
    /* Taken before padding, because the updates below also add to len. */
    uint64_t bits = s->len * 8;
    unsigned char pad = 0x80, zero = 0, len[8];
    sha256_update(s, &pad, 1);
    /* Leaves exactly 8 bytes for the length. If the 0x80 byte brings fill to 61, three zeros
       complete that block and 56 more start the next one. */
    while (s->fill != 56)
        sha256_update(s, &zero, 1);
    for (int i = 0; i < 8; i++)
        len[i] = (unsigned char)(bits >> (56 - 8 * i));
    sha256_update(s, len, 8);
    /* Each call writes 8 digits and a NUL that the next call overwrites; the last NUL lands in
       out[64]. */
    for (int i = 0; i < 8; i++)
        snprintf(out + 8 * i, 9, "%08x", s->h[i]);
}

/* ---- the flash ---- */

static char text[65536];

/* Returns the shared buffer, valid until the next call: the empty string if the file can't be
   opened, and at most 65535 bytes of it. The loop is needed because one read may return only part
   of a /proc file. */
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

/* The index of the MTD partition named name in /proc/mtd, or -1. */
static int mtd_index(const char *name)
{
    char want[64];
    /* The quotes and the newline make the match exact: "rootfs" does not match a partition called
       "rootfs2". */
    snprintf(want, sizeof want, " \"%s\"\n", name);
    const char *t = read_text("/proc/mtd");
    for (const char *line = t; *line;) {
        const char *end = strchr(line, '\n');
        if (!end)
            break;
        int idx;
        const char *q = strstr(line, want);
        /* strstr searches the rest of the text, so a hit counts only if it starts within this
           line; otherwise the index of an earlier partition would be returned. */
        if (q && q < end + 1 && sscanf(line, "mtd%d:", &idx) == 1)
            return idx;
        line = end + 1;
    }
    return -1;
}

/* Writes the device path to path and makes its node; one that already exists is accepted. Index 3
   gives /dev/mtdblock3 with minor 3. */
static int block_node(int idx, char *path, size_t len)
{
    snprintf(path, len, "/dev/mtdblock%d", idx);
    if (mknod(path, S_IFBLK | 0600, makedev(MTDBLOCK_MAJOR, idx)) && errno != EEXIST)
        return -1;
    return 0;
}

/* ---- the manifest ---- */

struct entry {
    /* Points into load_manifest's static buffer, as what does, so neither is freed. */
    char *path;
    /* mode holds the file type bits as well as the permissions, as st_mode does. */
    unsigned mode, uid, gid;
    unsigned long long size;
    /* Its meaning follows the type in mode: a hex digest, a link target or "major,minor". It is
       not looked at for a directory. */
    char *what;
};

static struct entry entries[MAX_ENTRIES];
static int nentries;

/* Splits the text in place and returns the number of entries, or -1 for a file that is unreadable,
   empty, too large or malformed. A last line without a newline counts as malformed. */
static int load_manifest(void)
{
    static char data[1 << 17];
    int fd = open("/manifest", O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, data, sizeof data - 1);
    close(fd);
    /* A completely filled buffer may mean that the file was cut short, so it is refused. */
    if (n <= 0 || n == (ssize_t)sizeof data - 1)
        return -1;
    data[n] = '\0';
    for (char *line = data; *line && nentries < MAX_ENTRIES;) {
        char *end = strchr(line, '\n');
        if (!end)
            return -1;
        *end = '\0';
        struct entry *e = &entries[nentries];
        char *f[6];
        f[0] = line;
        /* Five tabs end the first five fields; the sixth keeps the rest of the line, further tabs
           included. */
        for (int i = 1; i < 6; i++) {
            char *tab = strchr(f[i - 1], '\t');
            if (!tab)
                return -1;
            *tab = '\0';
            f[i] = tab + 1;
        }
        e->path = f[0];
        e->mode = (unsigned)strtoul(f[1], NULL, 8);
        e->uid = (unsigned)strtoul(f[2], NULL, 10);
        e->gid = (unsigned)strtoul(f[3], NULL, 10);
        e->size = strtoull(f[4], NULL, 10);
        e->what = f[5];
        nentries++;
        line = end + 1;
    }
    return nentries;
}

/* The number of manifest entries directly below dir ("/" for the root). */
static int children(const char *dir)
{
    /* Length 0 for the root lets the tests below serve "/" too, as every path then matches the
       empty prefix. */
    size_t dl = strcmp(dir, "/") ? strlen(dir) : 0;
    int n = 0;
    for (int i = 0; i < nentries; i++) {
        const char *p = entries[i].path;
        /* For "/bin", "/bin/sh" counts; "/binary" fails the slash test and "/bin/a/b" has a
           further slash. p[dl] is read only after the prefix matched, so it lies within the
           string. */
        if (!strcmp(p, "/") || strncmp(p, dir, dl) || p[dl] != '/' || strchr(p + dl + 1, '/'))
            continue;
        n++;
    }
    return n;
}

static int has_entry(const char *path)
{
    for (int i = 0; i < nentries; i++)
        if (!strcmp(entries[i].path, path))
            return 1;
    return 0;
}

static unsigned char buf[65536];

/* Checks one entry below root; on a mismatch, a diagnostic and 0. */
static int check_entry(const char *root, const struct entry *e, int *files, int *links, int *dirs)
{
    char full[512], got[4096];
    snprintf(full, sizeof full, "%s%s", root, strcmp(e->path, "/") ? e->path : "");
    struct stat st;
    /* lstat examines a link itself rather than its target. */
    if (lstat(full, &st)) {
        tap_diag("lstat %s: errno %d", e->path, errno);
        return 0;
    }
    /* Comparing the whole st_mode also settles the type, so the branches below follow the type the
       manifest gives. */
    if (st.st_mode != e->mode || st.st_uid != e->uid || st.st_gid != e->gid) {
        tap_diag("%s: mode %o uid %u gid %u, want %o %u %u", e->path, (unsigned)st.st_mode, (unsigned)st.st_uid,
                 (unsigned)st.st_gid, e->mode, e->uid, e->gid);
        return 0;
    }
    /* Devices return here, before the size comparison, and are not counted in files, links or
       dirs. */
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        snprintf(got, sizeof got, "%u,%u", major(st.st_rdev), minor(st.st_rdev));
        if (strcmp(got, e->what)) {
            tap_diag("%s: device %s, want %s", e->path, got, e->what);
            return 0;
        }
        return 1;
    }
    if ((unsigned long long)st.st_size != e->size) {
        tap_diag("%s: size %lld, want %llu", e->path, (long long)st.st_size, e->size);
        return 0;
    }
    if (S_ISREG(st.st_mode)) {
        int fd = open(full, O_RDONLY);
        if (fd < 0) {
            tap_diag("open %s: errno %d", e->path, errno);
            return 0;
        }
        struct sha256 s;
        sha256_init(&s);
        ssize_t n;
        unsigned long long total = 0;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            sha256_update(&s, buf, (size_t)n);
            total += (unsigned long long)n;
        }
        close(fd);
        char hex[65];
        sha256_hex(&s, hex);
        /* After the loop n is 0 at end of file or negative on a read error. total compares the
           bytes actually delivered, not just the size lstat reported. */
        if (n < 0 || total != e->size || strcmp(hex, e->what)) {
            tap_diag("%s: read %llu bytes (last read %zd, errno %d), sha256 %s, want %s", e->path, total, n,
                     n < 0 ? errno : 0, hex, e->what);
            return 0;
        }
        (*files)++;
    } else if (S_ISLNK(st.st_mode)) {
        ssize_t n = readlink(full, got, sizeof got - 1);
        /* readlink adds no terminator, so the comma expression writes it before strcmp runs, and
           only when n is a valid index. */
        if (n < 0 || (got[n] = '\0', strcmp(got, e->what))) {
            tap_diag("%s: link target \"%s\", want \"%s\"", e->path, n < 0 ? "" : got, e->what);
            return 0;
        }
        (*links)++;
    } else if (S_ISDIR(st.st_mode)) {
        DIR *d = opendir(full);
        if (!d) {
            tap_diag("opendir %s: errno %d", e->path, errno);
            return 0;
        }
        int seen = 0, ok = 1;
        struct dirent *de;
        while ((de = readdir(d))) {
            if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
                continue;
            char child[512];
            snprintf(child, sizeof child, "%s/%s", strcmp(e->path, "/") ? e->path : "", de->d_name);
            /* This finds names the manifest lacks; the count after the loop finds names the
               directory lacks. The listing goes on after a mismatch so that each stray name is
               reported. */
            if (!has_entry(child)) {
                tap_diag("%s: an entry not in the manifest", child);
                ok = 0;
            }
            seen++;
        }
        closedir(d);
        if (seen != children(e->path)) {
            tap_diag("%s: %d entries, want %d", e->path, seen, children(e->path));
            ok = 0;
        }
        if (!ok)
            return 0;
        (*dirs)++;
    }
    return 1;
}

int main(void)
{
    /* Must equal the number of results on a full run; the early returns leave the plan short. */
    tap_plan(10);
    mount("proc", "/proc", "proc", 0, NULL);
    int root_idx = mtd_index("rootfs"), config_idx = mtd_index("config");
    tap_ok(root_idx >= 0 && mtd_index("kernel") >= 0 && config_idx >= 0,
           "/proc/mtd lists the split \"kernel\" and \"rootfs\" and the \"config\" partition");
    if (root_idx < 0 || config_idx < 0) {
        tap_diag("/proc/mtd:\n%s", read_text("/proc/mtd"));
        return 1;
    }
    tap_ok(load_manifest() > 0, "/manifest holds %d entries", nentries);

    char dev[64];
    mkdir("/mnt", 0755);
    /* The mount is tried only if the node could be made. */
    int mounted = block_node(root_idx, dev, sizeof dev) == 0 &&
                  tap_syscall_ok(mount(dev, "/mnt", "squashfs", MS_RDONLY, "errors=continue"),
                                 "mount the rootfs block device read-only as squashfs");
    if (!mounted)
        return 1;
    struct statfs sf;
    tap_ok(statfs("/mnt", &sf) == 0 && (unsigned long)sf.f_type == SQUASHFS_MAGIC,
           "statfs reports the squashfs magic 0x%x", SQUASHFS_MAGIC);
    char want[128];
    snprintf(want, sizeof want, "%s /mnt squashfs ro,", dev);
    const char *mounts = read_text("/proc/mounts");
    const char *line = strstr(mounts, want);
    const char *eol = line ? strchr(line, '\n') : NULL;
    /* The option may be found on a later mount's line, hence the comparison with eol below. */
    const char *opt = line ? strstr(line, ",errors=continue") : NULL;
    if (!tap_ok(line && opt && opt < eol, "/proc/mounts shows the mount read-only with \",errors=continue\""))
        tap_diag("/proc/mounts:\n%s", mounts);

    int bad = 0, files = 0, links = 0, dirs = 0;
    /* bad grows only when an entry fails, and the walk stops at the tenth failure to limit the
       diagnostics. */
    for (int i = 0; i < nentries; i++)
        if (!check_entry("/mnt", &entries[i], &files, &links, &dirs) && ++bad >= 10)
            break;
    tap_ok(!bad, "every entry's type, mode, owner, size and device number match the manifest");
    /* One mismatch of any kind fails all three results. The minimum counts keep an empty or very
       short manifest from passing. */
    tap_ok(!bad && files > 400, "every file's bytes match its SHA-256 (%d files)", files);
    tap_ok(!bad && links >= 2 && dirs >= 5, "every link target and directory listing matches (%d links, %d dirs)",
           links, dirs);
    TAP_SYSCALL_OK(umount("/mnt"));

    char gz[64];
    mkdir("/mnt2", 0755);
    if (block_node(config_idx, gz, sizeof gz))
        return 1;
    /* Requiring EINVAL tells a rejected image from a missing node or an unknown filesystem type,
       which give other errors. */
    tap_syscall_fails(mount(gz, "/mnt2", "squashfs", MS_RDONLY, NULL), EINVAL,
                      "the gzip image in \"config\" is refused with EINVAL");
    tap_done();
    return 0;
}
