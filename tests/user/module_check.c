/*
 * Run as /init: loadable modules as a program sees them. It loads the test
 * modules of the initramfs (/lib/modcheck.ko, /lib/modcheck_user.ko,
 * /lib/modcheck_permanent.ko) with finit_module and init_module, uses
 * modcheck through its misc device and its parameters, reads /proc/modules
 * and each file of /sys/module/modcheck, checks the refusals (an open file,
 * a user module, a permanent module, a second load, a damaged image, bad
 * flags, an unknown symbol, a failing init, a caller without the
 * capability), asks for a module through a character node of a free major
 * (the logging /sbin/modprobe of the initramfs writes its arguments to
 * /tmp/modprobe.log), and last switches module loading off. TAP on the
 * console.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tap.h"

static long finit(const char *path, const char *args, int flags)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long ret = syscall(SYS_finit_module, fd, args, flags);
    int saved = errno;
    close(fd);
    errno = saved;
    return ret;
}

static long unload(const char *name) { return syscall(SYS_delete_module, name, O_NONBLOCK); }

static char text[65536];

static const char *slurp(const char *path)
{
    int fd = open(path, O_RDONLY);
    text[0] = '\0';
    if (fd < 0)
        return text;
    size_t len = 0;
    ssize_t n;
    while (len < sizeof text - 1 && (n = read(fd, text + len, sizeof text - 1 - len)) > 0)
        len += (size_t)n;
    text[len] = '\0';
    close(fd);
    return text;
}

/* Whether the file, read in pieces, contains needle (shorter than 256). */
static int file_contains(const char *path, const char *needle)
{
    static char buf[4096 + 256];
    size_t keep = 0, n = strlen(needle);
    int fd = open(path, O_RDONLY), found = 0;
    ssize_t got;
    if (fd < 0)
        return 0;
    while (!found && (got = read(fd, buf + keep, 4096)) > 0) {
        size_t len = keep + (size_t)got;
        buf[len] = '\0';
        found = strstr(buf, needle) != NULL;
        keep = len < n ? len : n;
        memmove(buf, buf + len - keep, keep);
    }
    close(fd);
    return found;
}

static int file_is(const char *path, const char *want)
{
    const char *got = slurp(path);
    if (strcmp(got, want)) {
        tap_diag("%s: \"%s\", not \"%s\"", path, got, want);
        return 0;
    }
    return 1;
}

/* The /proc/modules line of a module, without its newline, or "". */
static char line[512];
static const char *modules_line(const char *name)
{
    const char *all = slurp("/proc/modules");
    size_t n = strlen(name);
    line[0] = '\0';
    for (const char *p = all; *p;) {
        const char *nl = strchr(p, '\n');
        size_t len = nl ? (size_t)(nl - p) : strlen(p);
        if (len > n && !strncmp(p, name, n) && p[n] == ' ' && len < sizeof line) {
            memcpy(line, p, len);
            line[len] = '\0';
            break;
        }
        if (!nl)
            break;
        p = nl + 1;
    }
    return line;
}

static int without_capability(void *arg)
{
    (void)arg;
    if (setuid(1000))
        return 10;
    if (finit("/lib/modcheck.ko", "", 0) != -1 || errno != EPERM)
        return 1;
    if (unload("modcheck_permanent") != -1 || errno != EPERM)
        return 2;
    return 0;
}

int main(void)
{
    tap_plan(47);
    tap_timeout(120);
    mount("proc", "/proc", "proc", 0, 0);
    mount("sysfs", "/sys", "sysfs", 0, 0);

    /* Load and use modcheck. */
    tap_syscall_ok(finit("/lib/modcheck.ko", "level=5 flag=1 label=hello hidden=9", 0), "finit_module modcheck");
    const char *l = modules_line("modcheck");
    if (!tap_ok(strstr(l, " 0 - Live 0x") != NULL, "/proc/modules: no references, no users, live"))
        tap_diag("line \"%s\"", l);
    tap_ok(file_is("/sys/module/modcheck/initstate", "live\n"), "initstate");
    tap_ok(file_is("/sys/module/modcheck/refcnt", "0\n"), "refcnt");
    tap_ok(file_is("/sys/module/modcheck/initsize", "0\n"), "initsize after init");
    unsigned long core = strtoul(slurp("/sys/module/modcheck/coresize"), NULL, 10);
    tap_ok(core > 0 && core % 4096 == 0, "coresize %lu is whole pages", core);
    tap_ok(file_is("/sys/module/modcheck/taint", "\n"), "taint: in-tree, none");
    tap_ok(file_is("/sys/module/modcheck/version", "0.1\n"), "version");
    tap_ok(access("/sys/module/modcheck/srcversion", F_OK) != 0, "no srcversion file");
    tap_ok(file_is("/sys/module/modcheck/parameters/level", "5\n"), "int parameter");
    tap_ok(file_is("/sys/module/modcheck/parameters/flag", "Y\n"), "bool parameter");
    tap_ok(file_is("/sys/module/modcheck/parameters/label", "hello\n"), "charp parameter");
    tap_ok(access("/sys/module/modcheck/parameters/hidden", F_OK) != 0, "a parameter without a file");
    tap_ok(!strncmp(slurp("/sys/module/modcheck/sections/.text"), "0x", 2), "sections/.text");
    struct stat st;
    tap_ok(stat("/sys/module/modcheck/notes/.note.modcheck", &st) == 0 && st.st_size == 20, "the note");
    tap_ok(file_contains("/proc/kallsyms", " T modcheck_add\t[modcheck]\n"), "[modcheck] in /proc/kallsyms");

    /* Its misc device shows the parameters; a 0644 parameter changes them. */
    mknod("/dev/modcheck", S_IFCHR | 0600, makedev(10, 242));
    tap_ok(file_is("/dev/modcheck", "level=5 flag=1 label=hello hidden=9\n"), "the device reads the parameters");
    int pfd = open("/sys/module/modcheck/parameters/level", O_WRONLY);
    tap_ok(pfd >= 0 && write(pfd, "7", 1) == 1, "write the 0644 parameter");
    close(pfd);
    tap_ok(file_is("/dev/modcheck", "level=7 flag=1 label=hello hidden=9\n"), "the device sees the new value");

    /* The module's read updates the node's access time through the
     * kernel's export, and only that time: an access time before the
     * modification time (both set far past the board's clock, which starts
     * at 0) becomes the current time. */
    const struct timespec old_times[2] = {{1000000, 0}, {2000000, 0}};
    tap_syscall_ok(utimensat(AT_FDCWD, "/dev/modcheck", old_times, 0), "set the node's times");
    tap_ok(file_is("/dev/modcheck", "level=7 flag=1 label=hello hidden=9\n"), "read the device again");
    if (!tap_ok(stat("/dev/modcheck", &st) == 0 && st.st_atim.tv_sec < 1000000 && st.st_mtim.tv_sec == 2000000,
                "the module's read updates the access time"))
        tap_diag("atime %lld mtime %lld", (long long)st.st_atim.tv_sec, (long long)st.st_mtim.tv_sec);

    /* An open file holds a reference. */
    int dfd = open("/dev/modcheck", O_RDONLY);
    tap_ok(file_is("/sys/module/modcheck/refcnt", "1\n"), "an open file holds one reference");
    tap_syscall_fails(unload("modcheck"), EAGAIN, "unload while the file is open");
    close(dfd);
    tap_ok(file_is("/sys/module/modcheck/refcnt", "0\n"), "closing drops it");

    /* A user module binds the export. */
    tap_syscall_ok(finit("/lib/modcheck_user.ko", "", 0), "finit_module modcheck_user");
    l = modules_line("modcheck");
    if (!tap_ok(strstr(l, " 1 modcheck_user, Live") != NULL, "/proc/modules lists the user"))
        tap_diag("line \"%s\"", l);
    tap_ok(access("/sys/module/modcheck/holders/modcheck_user", F_OK) == 0, "holders link");
    tap_syscall_fails(unload("modcheck"), EAGAIN, "unload the used module first");
    tap_syscall_fails(finit("/lib/modcheck.ko", "", 0), EEXIST, "a second load");
    tap_syscall_ok(unload("modcheck_user"), "unload the user");
    tap_syscall_ok(unload("modcheck"), "then the used module");
    tap_ok(access("/sys/module/modcheck", F_OK) != 0 && modules_line("modcheck")[0] == '\0', "gone");

    /* Refusals. */
    static const char junk[64] = "\177ELF";
    tap_syscall_fails(syscall(SYS_init_module, junk, sizeof junk, ""), ENOEXEC, "init_module of a damaged image");
    tap_syscall_fails(finit("/lib/modcheck.ko", "", 8), EINVAL, "finit_module flags 8");
    tap_syscall_fails(finit("/lib/modcheck.ko", "", 4), EOPNOTSUPP, "finit_module flags 4 (compressed)");
    tap_syscall_fails(finit("/lib/modcheck_user.ko", "", 0), ENOENT, "an unknown symbol");
    tap_syscall_fails(finit("/lib/modcheck.ko", "init_error=19", 0), ENODEV, "init returning -19");
    tap_ok(modules_line("modcheck")[0] == '\0', "the failed module is gone");

    /* A permanent, out-of-tree module. */
    tap_syscall_ok(finit("/lib/modcheck_permanent.ko", "", 0), "finit_module modcheck_permanent");
    l = modules_line("modcheck_permanent");
    size_t len = strlen(l);
    if (!tap_ok(strstr(l, " [permanent], Live") && len > 4 && !strcmp(l + len - 4, " (O)"), "permanent, (O)"))
        tap_diag("line \"%s\"", l);
    tap_syscall_fails(unload("modcheck_permanent"), EBUSY, "a permanent module stays");

    tap_child("without CAP_SYS_MODULE", without_capability, NULL, TAP_CHILD_EXITS, 0);

    /* A module request runs the loader program with its arguments. */
    mknod("/dev/major240", S_IFCHR | 0600, makedev(240, 0));
    int rfd = open("/dev/major240", O_RDONLY);
    tap_ok(rfd < 0 && errno == ENXIO, "a free major opens nothing");
    const char *log = slurp("/tmp/modprobe.log");
    if (!tap_ok(strstr(log, "-q -- char-major-240-0\n") != NULL, "modprobe ran for char-major-240-0"))
        tap_diag("log \"%s\"", log);

    /* Last: no more loading or unloading. */
    int dis = open("/proc/sys/kernel/modules_disabled", O_WRONLY);
    tap_ok(dis >= 0 && write(dis, "1", 1) == 1, "modules_disabled set");
    close(dis);
    tap_syscall_fails(finit("/lib/modcheck.ko", "", 0), EPERM, "no loading");
    return tap_done();
}
