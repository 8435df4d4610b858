/*
 * Run as /init: watches a directory of a fresh tmpfs with inotify and
 * reports in TAP that creating a file, renaming it inside the directory and
 * deleting it give, in that order, a create record, a moved-from and a
 * moved-to record sharing one non-zero cookie, and a delete record, each
 * with its name; that a directory made there carries IN_ISDIR; and that
 * removing the watch ends with IN_IGNORED.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tap.h"

static char buf[4096] __attribute__((aligned(4)));

struct rec {
    int wd;
    uint32_t mask, cookie, len;
    char name[64];
};

/* The records one read returns: their count, or -1 with errno. */
static int read_records(int fd, struct rec *out, int max)
{
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0)
        return -1;
    int count = 0;
    for (ssize_t at = 0; at + (ssize_t)sizeof(struct inotify_event) <= n && count < max;) {
        struct inotify_event *ev = (struct inotify_event *)(buf + at);
        out[count].wd = ev->wd;
        out[count].mask = ev->mask;
        out[count].cookie = ev->cookie;
        out[count].len = ev->len;
        out[count].name[0] = 0;
        if (ev->len) {
            size_t l = strnlen(ev->name, ev->len);
            if (l >= sizeof out[count].name)
                l = sizeof out[count].name - 1;
            memcpy(out[count].name, ev->name, l);
            out[count].name[l] = 0;
        }
        count++;
        at += (ssize_t)sizeof(struct inotify_event) + ev->len;
    }
    return count;
}

static int is(const struct rec *r, int wd, uint32_t mask, const char *name)
{
    int ok = r->wd == wd && r->mask == mask && strcmp(r->name, name) == 0 && r->len % 16 == 0 &&
             (name[0] ? r->len > strlen(name) : r->len == 0);
    if (!ok)
        tap_diag("record wd %d mask %#x cookie %u len %u name \"%s\"; wanted wd %d mask %#x name \"%s\"", r->wd,
                 (unsigned)r->mask, (unsigned)r->cookie, (unsigned)r->len, r->name, wd, (unsigned)mask, name);
    return ok;
}

int main(void)
{
    tap_plan(10);
    tap_timeout(30);
    mkdir("/scratch", 0755);
    if (!TAP_SYSCALL_OK(mount("scratch", "/scratch", "tmpfs", 0, 0)))
        return tap_done();
    mkdir("/scratch/watched", 0755);

    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (!tap_syscall_ok(fd, "inotify_init1"))
        return tap_done();
    int wd = inotify_add_watch(fd, "/scratch/watched", IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE);
    tap_syscall_ok(wd, "inotify_add_watch on the directory");

    struct rec r[8];
    tap_ok(read_records(fd, r, 8) == -1 && errno == EAGAIN, "nothing queued yet: EAGAIN");

    int f = open("/scratch/watched/first", O_CREAT | O_WRONLY, 0644);
    close(f);
    rename("/scratch/watched/first", "/scratch/watched/second");
    unlink("/scratch/watched/second");
    mkdir("/scratch/watched/sub", 0755);

    int avail = -1;
    ioctl(fd, FIONREAD, &avail);
    tap_ok(avail == 5 * 32, "FIONREAD counts five padded records");
    if (avail != 5 * 32)
        tap_diag("FIONREAD %d", avail);

    int n = read_records(fd, r, 8);
    if (!tap_ok(n == 5, "one read returns the five records"))
        tap_diag("%d records, errno %d", n, errno);
    if (n < 5)
        n = 0;
    tap_ok(n && is(&r[0], wd, IN_CREATE, "first"), "create");
    tap_ok(n && is(&r[1], wd, IN_MOVED_FROM, "first") && is(&r[2], wd, IN_MOVED_TO, "second") && r[1].cookie != 0 &&
               r[1].cookie == r[2].cookie,
           "rename: moved-from and moved-to with one cookie");
    tap_ok(n && is(&r[3], wd, IN_DELETE, "second") && is(&r[4], wd, IN_CREATE | IN_ISDIR, "sub"),
           "delete, then a directory's create with IN_ISDIR");

    inotify_rm_watch(fd, wd);
    n = read_records(fd, r, 8);
    tap_ok(n == 1 && is(&r[0], wd, IN_IGNORED, ""), "removing the watch queues IN_IGNORED");
    close(fd);
    return tap_done();
}
