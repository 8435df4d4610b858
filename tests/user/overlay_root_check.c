/*
 * Run as /init on the reference board whose NOR flash holds a kernel image
 * and, in "firmware", a SquashFS (made by mksquashfs with xz) followed by
 * "rootfs_data": an overlay with the SquashFS on the "rootfs" partition's
 * mtdblock disk as lower layer and JFFS2 on "rootfs_data" as upper layer,
 * booted twice on the same flash file. The first boot finds no manifest on
 * the upper: it changes the tree through the overlay (a new file and
 * directory, a lower file appended to, one removed, one renamed, a mode
 * change, a link), writes the manifest of the merged tree ("PATH MODE SIZE
 * HASH" lines, HASH the 32-bit FNV-1a of a file's bytes or a link's target)
 * to the upper's file system and syncs. The second boot lists the merged
 * tree again and finds it equal to the manifest. Reported in TAP.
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

#include "mtd_index.h"
#include "tap.h"

#define OVERLAY_MAGIC 0x794c7630
#define MTDBLOCK_MAJOR 31

static uint32_t fnv1a(uint32_t h, const void *data, size_t len)
{
    const unsigned char *p = data;
    for (size_t i = 0; i < len; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

static char manifest[65536];
static size_t manifest_len;

static void add_line(const char *fmt, const char *path, unsigned mode, long long size, uint32_t hash)
{
    int n = snprintf(manifest + manifest_len, sizeof manifest - manifest_len, fmt, path, mode, size, hash);
    if (n > 0 && (size_t)n < sizeof manifest - manifest_len)
        manifest_len += (size_t)n;
}

/* The merged tree below root+rel, sorted by name, into the manifest. */
static int list_tree(const char *root, const char *rel)
{
    char dir[1024];
    snprintf(dir, sizeof dir, "%s%s", root, rel);
    struct dirent **names;
    int n = scandir(dir, &names, NULL, alphasort);
    if (n < 0)
        return -1;
    int bad = 0;
    for (int i = 0; i < n; i++) {
        const char *name = names[i]->d_name;
        if (strcmp(name, ".") && strcmp(name, "..")) {
            char r[512], full[1024];
            snprintf(r, sizeof r, "%s/%s", rel, name);
            snprintf(full, sizeof full, "%s%s", root, r);
            struct stat st;
            uint32_t h = 2166136261u;
            if (lstat(full, &st)) {
                bad = 1;
            } else if (S_ISREG(st.st_mode)) {
                int fd = open(full, O_RDONLY);
                char buf[4096];
                ssize_t got;
                while (fd >= 0 && (got = read(fd, buf, sizeof buf)) > 0)
                    h = fnv1a(h, buf, (size_t)got);
                if (fd < 0)
                    bad = 1;
                else
                    close(fd);
            } else if (S_ISLNK(st.st_mode)) {
                char target[256];
                ssize_t len = readlink(full, target, sizeof target);
                h = len < 0 ? 0 : fnv1a(h, target, (size_t)len);
            }
            add_line("%s %o %lld %08x\n", r, (unsigned)st.st_mode, S_ISDIR(st.st_mode) ? 0 : (long long)st.st_size, h);
            if (S_ISDIR(st.st_mode) && list_tree(root, r))
                bad = 1;
        }
        free(names[i]);
    }
    free(names);
    return bad;
}

static int put(const char *path, const char *data, int flags)
{
    int fd = open(path, O_WRONLY | O_CREAT | flags, 0644);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, data, strlen(data));
    int err = close(fd);
    return n == (ssize_t)strlen(data) && !err ? 0 : -1;
}

static void first_boot(void)
{
    tap_plan(4);
    int changed = put("/root/new-file", "made on the first boot\n", O_TRUNC) == 0 &&
                  mkdir("/root/new-dir", 0750) == 0 && put("/root/new-dir/inside", "inside\n", O_TRUNC) == 0 &&
                  put("/root/a/b/two", "appended\n", O_APPEND) == 0 && unlink("/root/top") == 0 &&
                  rename("/root/a/one", "/root/e/one-moved") == 0 && chmod("/root/e/f/big", 0600) == 0 &&
                  symlink("new-file", "/root/to-new") == 0;
    tap_ok(changed, "the tree changes through the overlay (last errno %d)", changed ? 0 : errno);
    struct stat st;
    tap_ok(stat("/data/u/a/b/two", &st) == 0 && stat("/data/u/top", &st) == 0 && S_ISCHR(st.st_mode) &&
               st.st_rdev == makedev(0, 0),
           "the copy and the whiteout are on the JFFS2 upper");
    manifest_len = 0;
    int bad = list_tree("/root", "");
    int fd = open("/data/manifest", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int saved = !bad && fd >= 0 && write(fd, manifest, manifest_len) == (ssize_t)manifest_len && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    tap_ok(saved, "the manifest of %zu bytes is written", manifest_len);
    sync();
    tap_ok(umount("/root") == 0 && umount("/data") == 0, "the overlay and JFFS2 unmount");
}

static void second_boot(void)
{
    tap_plan(2);
    static char saved[65536];
    int fd = open("/data/manifest", O_RDONLY);
    ssize_t n = fd >= 0 ? read(fd, saved, sizeof saved - 1) : -1;
    if (fd >= 0)
        close(fd);
    manifest_len = 0;
    int bad = list_tree("/root", "");
    int same = n >= 0 && !bad && (size_t)n == manifest_len && memcmp(saved, manifest, manifest_len) == 0;
    if (!same)
        tap_diag("saved:\n%.*s\nnow:\n%.*s", (int)(n > 0 ? n : 0), saved, (int)manifest_len, manifest);
    tap_ok(same, "the merged tree is the one the first boot left (%zd bytes)", n);
    tap_ok(umount("/root") == 0 && umount("/data") == 0, "the overlay and JFFS2 unmount");
}

int main(void)
{
    tap_timeout(200);
    mount("proc", "/proc", "proc", 0, NULL);
    mkdir("/dev", 0755);
    mkdir("/lower", 0755);
    mkdir("/data", 0755);
    mkdir("/root", 0755);
    int rootfs = mtd_index("rootfs");
    int data = mtd_index("rootfs_data");
    if (rootfs >= 0)
        mknod("/dev/mtdblock_rootfs", S_IFBLK | 0600, makedev(MTDBLOCK_MAJOR, rootfs));
    struct statfs sf;
    if (rootfs < 0 || data < 0 || mount("/dev/mtdblock_rootfs", "/lower", "squashfs", MS_RDONLY, NULL) ||
        mount("mtd:rootfs_data", "/data", "jffs2", 0, NULL) || (mkdir("/data/u", 0755) && errno != EEXIST) ||
        (mkdir("/data/w", 0755) && errno != EEXIST) ||
        mount("overlay", "/root", "overlay", 0, "lowerdir=/lower,upperdir=/data/u,workdir=/data/w") ||
        statfs("/root", &sf) || (unsigned long)sf.f_type != OVERLAY_MAGIC) {
        tap_plan(1);
        tap_ok(0, "the overlay of the SquashFS rootfs (%d) and JFFS2 rootfs_data (%d) mounts (errno %d)", rootfs,
               data, errno);
        tap_diag("/proc/mtd:\n%s", read_text("/proc/mtd"));
        return tap_done();
    }
    struct stat st;
    if (stat("/data/manifest", &st) == 0)
        second_boot();
    else
        first_boot();
    return tap_done();
}
