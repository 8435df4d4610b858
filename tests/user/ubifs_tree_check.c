/*
 * Run as /init on the reference board whose "firmware" partition holds UBI
 * with the volume "rootfs_data", a UBIFS image of make-tree-archive's tree
 * made by mkfs.ubifs (make-ubifs-tree-flash), attached by
 * "ubi.mtd=firmware". /tree.list is the tree's listing (tree_list.h). The
 * harness (ubifs-tree-run) boots the program four times on one copy of the
 * flash and names the stage on the command line:
 *
 * "ubifs_tree=first": the image's tree on /mnt matches the listing; a copy
 * of it made from the listing in /mnt/copy matches too (its device nodes
 * with the size of their device record); after a sync, an unmount and a
 * mount with bulk read, both match again.
 *
 * "ubifs_tree=again": a read-only mount of the next boot still finds both
 * trees as listed.
 *
 * "ubifs_tree=cut": files of one to four pages are created under /mnt/cut
 * and a record is appended to /mnt/cut/journal for each; after the fsync of
 * the file, of the journal and of the directory the console says "cut: file
 * N fsync'd"; every eighth file is followed by a commit (syncfs). The
 * harness kills the board during the loop.
 *
 * "ubifs_tree=verify:N" (N the last file the cut boot reported): the mount
 * recovers; both trees still match, files 1 to N hold their data and the
 * journal its first N records; the file system takes writes, and unmounts
 * and mounts again.
 *
 * Reported in TAP, except for the cut boot, which never ends by itself.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "file_text.h"
#include "tap.h"
#include "tree_list.h"

#define MNT "/mnt"
#define COPY MNT "/copy"
#define CUT MNT "/cut"
#define VOLUME "ubi0:rootfs_data"
#define LISTING "/tree.list"
/* Files the cut loop may create before it waits for the kill; far more
 * than it gets to, and few enough for the volume. */
#define CUT_FILES 300
#define CUT_MAX_SIZE 16384
#define RECORD 32
#define COMMIT_EVERY 8
/* Mismatches shown in full before the rest are only counted. */
#define SHOWN 8

static char line[4600];
static struct tree_entry entry;
static char data[CUT_MAX_SIZE];

/* The size of a device node made through the file system: its 4-byte
 * device record. mkfs.ubifs stores device nodes with size 0, as listed. */
#define MADE_DEVICE_SIZE 4

/* Compares every listed entry with the tree under root, device nodes with
 * size device_size unless it is negative: the number of entries that differ
 * (each of the first few shown), or -1 when the listing cannot be read or
 * is empty. */
static int tree_differences(const char *root, long device_size)
{
    FILE *list = fopen(LISTING, "r");
    if (!list)
        return -1;
    struct tree_groups groups = {0};
    int entries = 0, bad = 0;
    while (fgets(line, sizeof(line), list)) {
        entries++;
        const char *why = "listing";
        if (tree_entry_parse(line, &entry)) {
            if (device_size >= 0 && (entry.kind == 'c' || entry.kind == 'b'))
                entry.size = device_size;
            why = tree_entry_mismatch(root, &entry, &groups);
        }
        if (why && bad++ < SHOWN)
            tap_diag("%s/%s: %s differs", root, entry.name, why);
    }
    fclose(list);
    return entries ? bad : -1;
}

static void tree_matches(const char *root, long device_size, const char *what)
{
    int bad = tree_differences(root, device_size);
    if (!tap_ok(bad == 0, "%s matches the listing", what) && bad > 0)
        tap_diag("%d entries differ", bad);
}

/* The image's tree on /mnt and the copy made from the listing. */
static void image_matches(const char *what)
{
    tree_matches(MNT, -1, what);
}

static void copy_matches(const char *what)
{
    tree_matches(COPY, MADE_DEVICE_SIZE, what);
}

static int write_all(int fd, const char *p, size_t n)
{
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

static int make_file(const char *path, const struct tree_entry *e)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return -1;
    int r = 0;
    for (long at = 0; at < e->size && !r;) {
        size_t n = e->size - at < (long)sizeof(data) ? (size_t)(e->size - at) : sizeof(data);
        for (size_t i = 0; i < n; i++)
            data[i] = (char)tree_byte(e->seed, at + (long)i);
        r = write_all(fd, data, n);
        at += (long)n;
    }
    if (close(fd) && !r)
        r = -1;
    return r;
}

/* Makes the listed entry under root, the names of a hard-link group after
 * the first as links to it; 0 or -1 with errno. Owners before modes, as a
 * change of owner clears the set-id bits. */
static int make_entry(const char *root, const struct tree_entry *e, char first[][300])
{
    char path[300];
    snprintf(path, sizeof(path), "%s/%s", root, e->name);
    if (e->group && first[e->group][0])
        return link(first[e->group], path);
    int r;
    switch (e->kind) {
    case 'd': r = mkdir(path, 0700); break;
    case 'f': r = make_file(path, e); break;
    case 'l': r = symlink(e->target, path); break;
    default: r = mknod(path, tree_type_bits(e->kind) | 0600, makedev(e->major_nr, e->minor_nr)); break;
    }
    if (!r)
        r = lchown(path, (uid_t)e->uid, (gid_t)e->gid);
    if (!r && e->kind != 'l')
        r = chmod(path, e->mode);
    if (!r && e->group)
        snprintf(first[e->group], sizeof(first[0]), "%s", path);
    return r;
}

static int make_tree(const char *root)
{
    static char first[TREE_MAX_GROUPS][300];
    FILE *list = fopen(LISTING, "r");
    if (!list || mkdir(root, 0755)) {
        tap_diag("%s: errno %d (%s)", list ? root : LISTING, errno, strerror(errno));
        if (list)
            fclose(list);
        return -1;
    }
    int r = 0;
    while (!r && fgets(line, sizeof(line), list)) {
        if (!tree_entry_parse(line, &entry))
            r = -1;
        else if (make_entry(root, &entry, first))
            r = -1;
        if (r)
            tap_diag("making %s/%s: errno %d (%s)", root, entry.name, errno, strerror(errno));
    }
    fclose(list);
    return r;
}

static int mount_volume(unsigned long flags, const char *options)
{
    int r = mount(VOLUME, MNT, "ubifs", flags, options);
    if (!tap_ok(r == 0, "mount " VOLUME " on " MNT "%s%s", options ? " with " : "", options ? options : ""))
        tap_diag("mount: errno %d (%s)", errno, strerror(errno));
    return r == 0;
}

static int unmount_volume(void)
{
    int r = umount(MNT);
    if (!tap_ok(r == 0, "unmount " MNT))
        tap_diag("umount: errno %d (%s)", errno, strerror(errno));
    return r == 0;
}

static int stage_first(void)
{
    tap_plan(9);
    if (!mount_volume(0, 0))
        return tap_done();
    image_matches("the image's tree");
    tap_ok(make_tree(COPY) == 0, "a copy of the tree made from the listing in " COPY);
    copy_matches("the copy before the unmount");
    sync();
    unmount_volume();
    if (!mount_volume(0, "bulk_read"))
        return tap_done();
    image_matches("the image's tree after the remount");
    copy_matches("the copy after the remount");
    unmount_volume();
    return tap_done();
}

static int stage_again(void)
{
    tap_plan(4);
    if (!mount_volume(MS_RDONLY, 0))
        return tap_done();
    image_matches("the image's tree on the next boot");
    copy_matches("the copy on the next boot");
    unmount_volume();
    return tap_done();
}

/* File n of the cut loop: 1 to 4 pages of bytes that depend on n. */
static size_t cut_size(unsigned n)
{
    return 1 + (n * 2909u) % CUT_MAX_SIZE;
}

static void cut_data(unsigned n, char *out, size_t size)
{
    unsigned x = n * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = (char)(i % 3 ? x : n);
    }
}

static void cut_record(unsigned n, char *out)
{
    snprintf(out, RECORD + 1, "record %08u of the cut loop\n", n % 100000000u);
}

static void say(const char *fmt, unsigned n, int err)
{
    char text[120];
    int len = snprintf(text, sizeof(text), fmt, n, err, strerror(err));
    tap_write_all(text, (size_t)len);
}

/* Writes file n and its journal record and fsyncs the file, the journal
 * and the directory: 0 or an errno. */
static int cut_step(unsigned n, int journal, int dir)
{
    char path[64], record[RECORD + 1];
    snprintf(path, sizeof(path), CUT "/f%u", n);
    size_t size = cut_size(n);
    cut_data(n, data, size);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return errno;
    int err = write_all(fd, data, size) || fsync(fd) ? errno : 0;
    close(fd);
    cut_record(n, record);
    if (!err && (write_all(journal, record, RECORD) || fsync(journal) || fsync(dir)))
        err = errno;
    return err;
}

static int stage_cut(void)
{
    if (mount(VOLUME, MNT, "ubifs", 0, 0) || mkdir(CUT, 0755)) {
        say("cut: failed before file %u: errno %d (%s)\n", 0, errno);
        return 1;
    }
    int dir = open(CUT, O_RDONLY | O_DIRECTORY);
    int journal = open(CUT "/journal", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (dir < 0 || journal < 0 || fsync(journal) || fsync(dir)) {
        say("cut: failed before file %u: errno %d (%s)\n", 0, errno);
        return 1;
    }
    for (unsigned n = 1; n <= CUT_FILES; n++) {
        int err = cut_step(n, journal, dir);
        /* A commit now and then, so that the cut may also come during
         * one and the replay starts from an index written in the loop. */
        if (!err && n % COMMIT_EVERY == 0 && syncfs(dir))
            err = errno;
        if (err) {
            say("cut: failed at file %u: errno %d (%s)\n", n, err);
            return 1;
        }
        say("cut: file %u fsync'd\n", n, 0);
    }
    say("cut: all %u files written, waiting for the cut\n", CUT_FILES, 0);
    for (;;)
        pause();
}

static int cut_file_holds(unsigned n)
{
    char path[64];
    static char want[CUT_MAX_SIZE];
    snprintf(path, sizeof(path), CUT "/f%u", n);
    size_t size = cut_size(n);
    cut_data(n, want, size);
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    ssize_t got = read(fd, data, sizeof(data));
    char more;
    int ok = got == (ssize_t)size && read(fd, &more, 1) == 0 && memcmp(data, want, size) == 0;
    close(fd);
    return ok;
}

/* The records 1 to n at the start of the journal; the journal may hold
 * records of files written after the last one reported. */
static int journal_holds(unsigned n)
{
    int fd = open(CUT "/journal", O_RDONLY);
    if (fd < 0)
        return 0;
    struct stat st;
    int ok = fstat(fd, &st) == 0 && st.st_size >= (off_t)n * RECORD;
    char got[RECORD], want[RECORD + 1];
    for (unsigned i = 1; ok && i <= n; i++) {
        cut_record(i, want);
        ok = read(fd, got, RECORD) == RECORD && memcmp(got, want, RECORD) == 0;
        if (!ok)
            tap_diag("journal record %u differs", i);
    }
    close(fd);
    return ok;
}

static int stage_verify(unsigned reported)
{
    tap_plan(10);
    tap_diag("the cut boot reported %u files fsync'd", reported);
    if (!mount_volume(0, 0))
        return tap_done();
    image_matches("the image's tree after the cut");
    copy_matches("the copy after the cut");
    int bad = 0;
    for (unsigned n = 1; n <= reported; n++)
        if (!cut_file_holds(n) && bad++ < SHOWN)
            tap_diag(CUT "/f%u lost its data", n);
    tap_ok(reported > 0 && bad == 0, "every file reported fsync'd holds its data");
    tap_ok(journal_holds(reported), "the journal holds a record for every file reported fsync'd");
    int journal = open(CUT "/journal", O_WRONLY | O_APPEND);
    char record[RECORD + 1];
    cut_record(0, record);
    int r = journal < 0 || write_all(journal, record, RECORD) || fsync(journal) ? errno : 0;
    if (journal >= 0)
        close(journal);
    if (!tap_ok(r == 0, "the recovered file system takes an fsync'd append"))
        tap_diag("append: errno %d (%s)", r, strerror(r));
    unmount_volume();
    tap_diag("remount after recovery");
    if (!mount_volume(0, 0))
        return tap_done();
    copy_matches("the copy after the remount");
    unmount_volume();
    return tap_done();
}

int main(void)
{
    umask(0);
    mkdir(MNT, 0755);
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, 0);
    const char *cmdline = read_text("/proc/cmdline");
    const char *stage = strstr(cmdline, "ubifs_tree=");
    if (!stage) {
        /* No stage: the program is not run by its harness. */
        tap_plan(1);
        tap_ok(0, "a stage is named by ubifs_tree= on the command line");
        return tap_done();
    }
    stage += strlen("ubifs_tree=");
    if (!strncmp(stage, "first", 5))
        return stage_first();
    if (!strncmp(stage, "again", 5))
        return stage_again();
    if (!strncmp(stage, "cut", 3))
        return stage_cut();
    unsigned reported;
    if (sscanf(stage, "verify:%u", &reported) == 1)
        return stage_verify(reported);
    tap_plan(1);
    tap_ok(0, "the stage on the command line is known");
    return tap_done();
}
