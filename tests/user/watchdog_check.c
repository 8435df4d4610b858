/*
 * Run as /init: the Book-E watchdog through both of its nodes. It makes the
 * nodes itself (the legacy misc node 10:130, and "watchdog0" with the major
 * /proc/devices gives), then checks GETSUPPORT (identity, options, the CPU
 * entry's processor version), SET/GETTIMEOUT, KEEPALIVE and the keep-alive
 * status bit, SETOPTIONS 0, the single open, and that a plain close stops
 * the watchdog so that it can be opened again. With "nowayout" on the
 * command line it expects the close not to stop it. Init exits with 0 when
 * every check holds, else with the number of the first that does not.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "orvek/watchdog_abi.h"

/* The e500v2 entry of the CPU table QEMU's e500 board selects. */
#define E500V2_PVR_VALUE 0x80210000u

static int watchdog_major(void)
{
    char line[128];
    int major = -1, in_char = 0;
    FILE *f = fopen("/proc/devices", "r");
    if (!f)
        return -1;
    while (fgets(line, sizeof line, f)) {
        int m;
        char name[64];
        if (strncmp(line, "Character devices:", 18) == 0)
            in_char = 1;
        else if (strncmp(line, "Block devices:", 14) == 0)
            in_char = 0;
        else if (in_char && sscanf(line, "%d %63s", &m, name) == 2 && strcmp(name, "watchdog") == 0)
            major = m;
    }
    fclose(f);
    return major;
}

static int nowayout_asked(void)
{
    char buf[1024] = {0};
    int fd = open("/proc/cmdline", O_RDONLY);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return n > 0 && strstr(buf, "booke_wdt.nowayout=1") != NULL;
}

static int check(void)
{
    struct watchdog_info info;
    int fd, v;

    /* 1-2: the nodes. */
    mkdir("/proc", 0555);
    mkdir("/dev", 0755);
    if (mount("proc", "/proc", "proc", 0, NULL) != 0)
        return 1;
    int major = watchdog_major();
    if (major < 0 || mknod("/dev/watchdog", S_IFCHR | 0600, makedev(10, 130)) != 0 ||
        mknod("/dev/watchdog0", S_IFCHR | 0600, makedev((unsigned)major, 0)) != 0)
        return 2;
    int nowayout = nowayout_asked();

    /* 3-4: GETSUPPORT on the legacy node. */
    fd = open("/dev/watchdog", O_WRONLY);
    if (fd < 0)
        return 3;
    memset(&info, 0, sizeof info);
    if (ioctl(fd, WDIOC_GETSUPPORT, &info) != 0 || strcmp((const char *)info.identity, "PowerPC Book-E Watchdog") != 0 ||
        info.options != 0x8080 || info.firmware_version != E500V2_PVR_VALUE)
        return 4;

    /* 5: the second open, through the other node. */
    if (open("/dev/watchdog0", O_WRONLY) != -1 || errno != EBUSY)
        return 5;

    /* 6-7: a timeout is kept as asked (the period chosen lasts at least as
     * long); out of range is refused. */
    v = 5;
    if (ioctl(fd, WDIOC_SETTIMEOUT, &v) != 0 || v != 5)
        return 6;
    v = 0;
    if (ioctl(fd, WDIOC_GETTIMEOUT, &v) != 0 || v != 5)
        return 6;
    v = 4294968;
    if (ioctl(fd, WDIOC_SETTIMEOUT, &v) != -1 || errno != EINVAL)
        return 7;

    /* 8-9: keep-alives and the status bit they set. */
    if (ioctl(fd, WDIOC_GETSTATUS, &v) != 0)
        return 8;
    if (ioctl(fd, WDIOC_KEEPALIVE, 0) != 0 || write(fd, "x", 1) != 1)
        return 8;
    if (ioctl(fd, WDIOC_GETSTATUS, &v) != 0 || !(v & WDIOF_KEEPALIVEPING))
        return 9;
    if (ioctl(fd, WDIOC_GETSTATUS, &v) != 0 || (v & WDIOF_KEEPALIVEPING))
        return 9;

    /* 10: neither option bit. */
    v = 0;
    if (ioctl(fd, WDIOC_SETOPTIONS, &v) != -1 || errno != ENOTTY)
        return 10;

    /* 11: a plain close stops it (no magic close); the other node then
     * opens. With nowayout it stays running, and the kernel says so. */
    close(fd);
    fd = open("/dev/watchdog0", O_WRONLY);
    if (fd < 0)
        return 11;
    v = 0;
    if (ioctl(fd, WDIOC_SETOPTIONS, &v) != -1 || errno != ENOTTY)
        return 11;
    if (!nowayout) {
        v = WDIOS_DISABLECARD;
        if (ioctl(fd, WDIOC_SETOPTIONS, &v) != 0)
            return 12;
    }
    close(fd);
    return 0;
}

int main(void)
{
    _exit(check());
}
