/*
 * Run as /init on QEMU's board with an MC146818 clock on the ISA bus of an
 * i82378 bridge (cmos-test.dts): "rtc_cmos" has made rtc0 from the device
 * the platform code registered for the tree's clock, without alarms (no
 * interrupt is wired); it reads the host's UTC, which the boot test puts on
 * the command line as cmos_check.utc=, and a set time reads back. TAP.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "orvek/rtc_abi.h"
#include "tap.h"

#define RTC0 "/sys/class/rtc/rtc0/"

static int read_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n < 0)
        return -1;
    buf[n] = 0;
    return (int)n;
}

static long long tm_seconds(const struct rtc_time *t)
{
    struct tm g = {0};
    g.tm_sec = t->tm_sec;
    g.tm_min = t->tm_min;
    g.tm_hour = t->tm_hour;
    g.tm_mday = t->tm_mday;
    g.tm_mon = t->tm_mon;
    g.tm_year = t->tm_year;
    return (long long)timegm(&g);
}

int main(void)
{
    tap_plan(8);
    tap_timeout(60);
    TAP_SYSCALL_OK(mount("sysfs", "/sys", "sysfs", 0, NULL));
    TAP_SYSCALL_OK(mount("proc", "/proc", "proc", 0, NULL));

    char buf[512] = "";
    if (!tap_ok(read_file(RTC0 "name", buf, sizeof buf) > 0 && strncmp(buf, "rtc_cmos", 8) == 0,
                "rtc0 is the CMOS clock"))
        tap_diag("name '%s'", buf);
    unsigned maj = 0, min = 0;
    int fd = -1;
    if (read_file(RTC0 "dev", buf, sizeof buf) > 0 && sscanf(buf, "%u:%u", &maj, &min) == 2 &&
        mknod("/dev/rtc0", S_IFCHR | 0600, makedev(maj, min)) == 0)
        fd = open("/dev/rtc0", O_RDONLY);
    tap_ok(fd >= 0, "/dev/rtc0 opens");

    long long utc = -1;
    char line[1024];
    if (read_file("/proc/cmdline", line, sizeof line) > 0) {
        const char *p = strstr(line, "cmos_check.utc=");
        if (p)
            utc = atoll(p + strlen("cmos_check.utc="));
    }
    struct rtc_time t;
    long long now = ioctl(fd, RTC_RD_TIME, &t) == 0 ? tm_seconds(&t) : -1;
    if (!tap_ok(utc > 0 && now >= utc - 2 && now <= utc + 10, "the clock reads the host's UTC"))
        tap_diag("clock %lld, host %lld", now, utc);

    struct rtc_wkalrm alarm;
    if (!tap_ok(ioctl(fd, RTC_WKALM_RD, &alarm) == -1 && errno == EINVAL, "the clock has no alarm"))
        tap_diag("errno %d", errno);

    struct rtc_time set = {56, 34, 12, 15, 5, 130, 6, 0, 0}; /* 2030-06-15 12:34:56 */
    struct rtc_time got;
    int round = ioctl(fd, RTC_SET_TIME, &set) == 0 && ioctl(fd, RTC_RD_TIME, &got) == 0;
    long long drift = round ? tm_seconds(&got) - tm_seconds(&set) : -1;
    if (!tap_ok(round && drift >= 0 && drift <= 1, "a set time reads back"))
        tap_diag("read %lld s after", drift);
    tap_ok(read_file("/proc/driver/rtc", buf, sizeof buf) > 0 && strstr(buf, "rtc_date\t: 2030-06-15"),
           "/proc/driver/rtc shows the date set");
    return tap_done();
}
