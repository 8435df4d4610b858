/*
 * Run as /init: builds a tmpfs mount with the descriptor-based calls
 * (fsopen, fsconfig, fsmount, move_mount), reads a refused parameter back
 * from the context's log, finds the mount in /proc/self/mountinfo with the
 * attributes and size it was given, uses it, discards a detached copy of
 * it, turns it read-only with mount_setattr, and names the mount namespace
 * through its /proc link. Reports in TAP.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "orvek/mount_api.h"
#include "tap.h"

/* mount_setattr's record. */
struct mount_attr {
    uint64_t attr_set;
    uint64_t attr_clr;
    uint64_t propagation;
    uint64_t userns_fd;
};

static char buf[16384];

/* The whole file at path, NUL-terminated, in buf: its length or -1. */
static long slurp(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long total = 0;
    for (;;) {
        ssize_t n = read(fd, buf + total, sizeof(buf) - 1 - (size_t)total);
        if (n <= 0)
            break;
        total += n;
    }
    close(fd);
    buf[total] = 0;
    return total;
}

/* The mountinfo line whose mount point is where, copied to line. */
static int mountinfo_line(const char *where, char *line, size_t size)
{
    if (slurp("/proc/self/mountinfo") < 0)
        return 0;
    char needle[64];
    snprintf(needle, sizeof(needle), " %s ", where);
    for (char *l = buf; l && *l;) {
        char *end = strchr(l, '\n');
        if (end)
            *end = 0;
        /* Fields: id, parent, device, root, mount point. */
        char *p = l;
        for (int i = 0; i < 4 && p; i++)
            p = strchr(p + 1, ' ');
        if (p && strncmp(p, needle, strlen(needle)) == 0) {
            size_t len = strlen(l) < size - 1 ? strlen(l) : size - 1;
            memcpy(line, l, len);
            line[len] = 0;
            return 1;
        }
        l = end ? end + 1 : 0;
    }
    return 0;
}

int main(void)
{
    tap_plan(13);
    tap_timeout(30);
    mkdir("/proc", 0555);
    mkdir("/mnt", 0755);
    if (!TAP_SYSCALL_OK(mount("proc", "/proc", "proc", 0, 0)))
        return tap_done();

    int fs = (int)syscall(SYS_fsopen, "tmpfs", FSOPEN_CLOEXEC);
    if (!tap_syscall_ok(fs, "fsopen tmpfs"))
        return tap_done();
    TAP_SYSCALL_OK(syscall(SYS_fsconfig, fs, FSCONFIG_SET_STRING, "size", "64k", 0));

    long r = syscall(SYS_fsconfig, fs, FSCONFIG_SET_STRING, "bogus", "1", 0);
    int saved = errno;
    ssize_t n = read(fs, buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = 0;
    if (!tap_ok(r == -1 && saved == EINVAL && strcmp(buf, "e tmpfs: Unknown parameter 'bogus'\n") == 0,
                "an unknown parameter fails and its message is read back"))
        tap_diag("fsconfig %ld errno %d, read %ld: %s", r, saved, (long)n, buf);

    TAP_SYSCALL_OK(syscall(SYS_fsconfig, fs, FSCONFIG_CMD_CREATE, 0, 0, 0));
    int mnt = (int)syscall(SYS_fsmount, fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
    if (!tap_syscall_ok(mnt, "fsmount"))
        return tap_done();
    TAP_SYSCALL_OK(syscall(SYS_move_mount, mnt, "", AT_FDCWD, "/mnt", MOVE_MOUNT_F_EMPTY_PATH));

    char line[512] = "";
    int found = mountinfo_line("/mnt", line, sizeof(line));
    if (!tap_ok(found && strstr(line, " / /mnt rw,nodev,noexec,relatime ") && strstr(line, " - tmpfs none rw,size=64k"),
                "/proc/self/mountinfo shows the new mount"))
        tap_diag("line: %s", found ? line : "(none)");

    int f = open("/mnt/file", O_RDWR | O_CREAT, 0644);
    char back[6] = "";
    int used = f >= 0 && write(f, "hello", 5) == 5 && pread(f, back, 5, 0) == 5 && strcmp(back, "hello") == 0;
    tap_ok(used, "a file on the mount is written and read back");
    if (f >= 0)
        close(f);

    int copy = (int)syscall(SYS_open_tree, AT_FDCWD, "/mnt", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    int closed = copy >= 0 && close(copy) == 0;
    tap_ok(closed && mountinfo_line("/mnt", line, sizeof(line)), "a detached copy is opened and discarded");

    struct mount_attr attr = {.attr_set = MOUNT_ATTR_RDONLY};
    TAP_SYSCALL_OK(syscall(SYS_mount_setattr, AT_FDCWD, "/mnt", 0, &attr, sizeof(attr)));
    TAP_SYSCALL_FAILS(open("/mnt/other", O_RDWR | O_CREAT, 0644), EROFS);

    char link[64] = "";
    ssize_t len = readlink("/proc/self/ns/mnt", link, sizeof(link) - 1);
    struct stat st;
    unsigned long ino = 0;
    int named = len > 0 && sscanf(link, "mnt:[%lu]", &ino) == 1 && stat("/proc/self/ns/mnt", &st) == 0 &&
                st.st_ino == ino;
    if (!tap_ok(named, "the mount namespace's file has the number its link names"))
        tap_diag("link %s, inode %lu", link, (unsigned long)st.st_ino);
    close(mnt);
    close(fs);
    return tap_done();
}
