/*
 * Run as /init: an upper-layer TCP protocol from a module. The test module
 * ulptest registers "ulptest"; a user's TCP_ULP of that name fails with
 * ENOENT and asks for no module, root's loads the module through the
 * initramfs' /sbin/modprobe (ulp-modprobe, which logs its arguments to
 * /tmp/modprobe.log and loads /lib/ulptest.ko for "tcp-ulp-ulptest") and
 * attaches it. The attached socket pins the module (no unload, refcnt 1), a
 * second TCP_ULP fails with EEXIST, a listener cannot take a protocol
 * without clone (ENOTCONN), and once the socket is closed the module
 * unloads and its name leaves tcp_available_ulp. TAP on the console.
 */
#define _GNU_SOURCE
#include "orvek/tcp_abi.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tap.h"

enum { SOL_TCP_LEVEL = 6, USER_ID = 1000 };

static const char *slurp(const char *path)
{
    static char buf[512];
    buf[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "(missing)";
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    buf[n > 0 ? n : 0] = '\0';
    return buf;
}

static int file_is(const char *path, const char *want)
{
    const char *got = slurp(path);
    if (strcmp(got, want) == 0)
        return 1;
    tap_diag("%s: \"%s\", expected \"%s\"", path, got, want);
    return 0;
}

static int set_ulp(int fd, const char *name)
{
    return setsockopt(fd, SOL_TCP_LEVEL, TCP_ULP, name, (socklen_t)strlen(name));
}

static int tcp_socket(void) { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

static long unload(const char *name) { return syscall(SYS_delete_module, name, O_NONBLOCK); }

/* In a child as an ordinary user: TCP_ULP of a name not registered. */
static int user_sets_ulp(void *arg)
{
    (void)arg;
    if (setgid(USER_ID) != 0 || setuid(USER_ID) != 0)
        return 10;
    int fd = tcp_socket();
    if (fd < 0)
        return 11;
    if (set_ulp(fd, "ulptest") == 0)
        return 12;
    return errno == ENOENT ? 0 : 13;
}

int main(void)
{
    tap_plan(14);
    tap_timeout(60);
    mount("proc", "/proc", "proc", 0, 0);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    const char *avail = "/proc/sys/net/ipv4/tcp_available_ulp";
    /* Start-up's own module requests are logged too: only later ones count. */
    unlink("/tmp/modprobe.log");

    tap_ok(file_is(avail, "\n"), "no upper-layer protocol is registered at boot");
    tap_child("a user's TCP_ULP \"ulptest\" fails with ENOENT", user_sets_ulp, NULL, TAP_CHILD_EXITS, 0);
    tap_ok(access("/tmp/modprobe.log", F_OK) != 0, "the user's request loaded no module");

    int fd = tcp_socket();
    tap_syscall_ok(set_ulp(fd, "ulptest"), "root's TCP_ULP \"ulptest\" loads the module and attaches it");
    tap_ok(file_is("/tmp/modprobe.log", "-q -- tcp-ulp-ulptest\n"), "the module was asked for as tcp-ulp-ulptest");
    char name[32] = {0};
    socklen_t len = sizeof name;
    int got = getsockopt(fd, SOL_TCP_LEVEL, TCP_ULP, name, &len);
    tap_ok(got == 0 && len == 16 && !strcmp(name, "ulptest"), "getsockopt TCP_ULP names it (%d, %u, \"%s\")", got,
           (unsigned)len, name);
    tap_ok(file_is(avail, "ulptest\n"), "tcp_available_ulp lists it");
    tap_ok(file_is("/sys/module/ulptest/refcnt", "1\n"), "the socket holds one reference");
    tap_syscall_fails(unload("ulptest"), EAGAIN, "the module in use is not unloaded");
    tap_syscall_fails(set_ulp(fd, "ulptest"), EEXIST, "a second TCP_ULP fails with EEXIST");

    int lfd = tcp_socket();
    struct sockaddr_in any = {.sin_family = AF_INET};
    if (bind(lfd, (struct sockaddr *)&any, sizeof any) != 0 || listen(lfd, 1) != 0)
        tap_diag("listen: %s", strerror(errno));
    tap_syscall_fails(set_ulp(lfd, "ulptest"), ENOTCONN, "a listener cannot take a protocol without clone");
    close(lfd);

    close(fd);
    tap_ok(file_is("/sys/module/ulptest/refcnt", "0\n"), "closing the socket drops the reference");
    tap_syscall_ok(unload("ulptest"), "the module unloads");
    tap_ok(file_is(avail, "\n"), "tcp_available_ulp is empty again");
    return tap_done();
}
