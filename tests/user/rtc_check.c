/*
 * Run as /init on QEMU's board, whose I2C controller carries a DS1338 clock
 * at 0x68 (in the tree) and an EEPROM at 0x50 (added by the boot test): the
 * I2C adapter and clients in sysfs, a client made and removed through
 * "new_device" and "delete_device", then the test module i2ctest (which
 * scans the bus, round-trips EEPROM bytes and drives the DS1338 as a clock)
 * and the clock's character device, /proc/driver/rtc and sysfs text. The
 * boot test puts the host's UTC on the command line as rtc_check.utc=; the
 * clock, the first registered, sets the system time from its own.
 * The program reports in TAP.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "orvek/rtc_abi.h"
#include "tap.h"

/* Both prefixes end in a slash, so an attribute name joins on by string literal concatenation. */
#define I2C0 "/sys/bus/i2c/devices/i2c-0/"
#define RTC0 "/sys/class/rtc/rtc0/"

/* One read of at most size - 1 bytes, which leaves room for the terminating zero. Returns the
   length, 0 for an empty file, or -1 with buf untouched; callers that need content therefore test
   for > 0. */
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

/* The text goes out in a single write, because a sysfs attribute takes each write as a complete
   command. Without O_CREAT a missing attribute fails here, and a short write counts as failure
   too. */
static int write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

/* stat follows symbolic links, so a link whose target is gone counts as absent. */
static int exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

/* Seconds since 1970 of a clock's calendar time. */
static long long tm_seconds(const struct rtc_time *t)
{
    long long y = t->tm_year + 1900, m = t->tm_mon + 1;
    /* January and February count as months 11 and 12 of the year before, which puts the leap day
       at the end of the counted year. */
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400, yoe = y - era * 400;
    /* Days since 1 March: (153 * month + 2) / 5 gives the days before a month counted from March.
       For 1 January 1970, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
       719468 is then 0. */
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t->tm_mday - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return (era * 146097 + doe - 719468) * 86400 + t->tm_hour * 3600 + t->tm_min * 60 + t->tm_sec;
}

/* The inverse of tm_seconds. gmtime_r carries over minutes, hours and days, so callers can add or
   subtract plain seconds. */
static void seconds_tm(long long s, struct rtc_time *t)
{
    time_t tt = (time_t)s;
    struct tm g;
    gmtime_r(&tt, &g);
    memset(t, 0, sizeof *t);
    t->tm_sec = g.tm_sec;
    t->tm_min = g.tm_min;
    t->tm_hour = g.tm_hour;
    t->tm_mday = g.tm_mday;
    t->tm_mon = g.tm_mon;
    t->tm_year = g.tm_year;
    t->tm_wday = g.tm_wday;
    t->tm_yday = g.tm_yday;
}

/* The host's UTC the boot test gave, or -1. */
static long long host_utc(void)
{
    char line[1024];
    if (read_file("/proc/cmdline", line, sizeof line) < 0)
        return -1;
    const char *p = strstr(line, "rtc_check.utc=");
    /* atoll stops at the first character that is no digit, so further words on the command line do
       no harm. */
    return p ? atoll(p + strlen("rtc_check.utc=")) : -1;
}

/* The clock's only descriptor, shared by the helpers below since a second open is refused. main
   opens it before calling them; while it is -1, rtc_now returns -1. */
static int rtc_fd = -1;

static long long rtc_now(void)
{
    struct rtc_time t;
    return ioctl(rtc_fd, RTC_RD_TIME, &t) == 0 ? tm_seconds(&t) : -1;
}

/* As a user without the time capability, setting the clock is refused. */
static int set_as_user(void *arg)
{
    (void)arg;
    /* Each outcome has its own exit code: 2 and 3 are failed preparations, 1 means the set
       succeeded or failed with another error, and 0 is the expected refusal. The descriptor was
       opened by root, so the refusal comes from the ioctl and not from the node's mode. */
    if (setuid(65534) != 0)
        return 2;
    struct rtc_time t;
    if (ioctl(rtc_fd, RTC_RD_TIME, &t) != 0)
        return 3;
    return ioctl(rtc_fd, RTC_SET_TIME, &t) == -1 && errno == EACCES ? 0 : 1;
}

/* One event read: the flags of what arrived, or -1. */
static long read_event(void)
{
    /* The low byte holds the RTC_AF, RTC_UF or RTC_PF flags and the bits above it a count of
       interrupts. The read blocks until an event arrives, so an interrupt source must be enabled
       first. */
    unsigned long data = 0;
    return read(rtc_fd, &data, sizeof data) == (ssize_t)sizeof data ? (long)data : -1;
}

int main(void)
{
    /* Must match the checks below: two mounts, one child and 22 tap_ok calls. */
    tap_plan(25);
    tap_timeout(90);
    TAP_SYSCALL_OK(mount("sysfs", "/sys", "sysfs", 0, NULL));
    TAP_SYSCALL_OK(mount("proc", "/proc", "proc", 0, NULL));

    char buf[512];
    if (!tap_ok(read_file(I2C0 "name", buf, sizeof buf) > 0 && strncmp(buf, "MPC adapter", 11) == 0,
                "i2c-0 is the MPC adapter"))
        tap_diag("name '%s'", buf);
    tap_ok(exists("/sys/bus/i2c/devices/0-0068") && read_file("/sys/bus/i2c/devices/0-0068/name", buf, sizeof buf) > 0 &&
               strcmp(buf, "ds1338\n") == 0,
           "0-0068 is the tree's ds1338");
    tap_ok(write_file(I2C0 "new_device", "24c02 0x50") == 0 && exists("/sys/bus/i2c/devices/0-0050") &&
               read_file("/sys/bus/i2c/devices/0-0050/name", buf, sizeof buf) > 0 && strcmp(buf, "24c02\n") == 0,
           "new_device makes 0-0050");
    tap_ok(write_file(I2C0 "delete_device", "0x50") == 0 && !exists("/sys/bus/i2c/devices/0-0050"),
           "delete_device removes it");

    int mod = open("/lib/i2ctest.ko", O_RDONLY);
    long loaded = mod >= 0 ? syscall(SYS_finit_module, mod, "", 0) : -1;
    if (!tap_ok(loaded == 0, "i2ctest loads"))
        tap_diag("errno %d", errno);
    if (mod >= 0)
        close(mod);

    char link[256] = "";
    /* readlink adds no terminating zero, hence the byte kept free; the next line also turns a
       result of -1 into an empty string. */
    ssize_t ln = readlink(RTC0 "device", link, sizeof link - 1);
    link[ln > 0 ? ln : 0] = 0;
    tap_ok(ln > 0 && strstr(link, "0-0068") != NULL, "rtc0 is the DS1338's clock");
    unsigned maj = 0, min = 0;
    /* The node is made by hand from the "major:minor" text in sysfs. */
    int node = read_file(RTC0 "dev", buf, sizeof buf) > 0 && sscanf(buf, "%u:%u", &maj, &min) == 2 &&
               mknod("/dev/rtc0", S_IFCHR | 0600, makedev(maj, min)) == 0;
    rtc_fd = node ? open("/dev/rtc0", O_RDONLY) : -1;
    tap_ok(rtc_fd >= 0, "/dev/rtc0 opens");
    int second = open("/dev/rtc0", O_RDONLY);
    tap_ok(second == -1 && errno == EBUSY, "a second open is refused with EBUSY");
    if (second >= 0)
        close(second);

    /* The window is lopsided because time passes between the host's sample and this read: for a
       host value of 1000, 998 to 1010 pass. */
    long long utc = host_utc(), now = rtc_now();
    if (!tap_ok(utc > 0 && now >= utc - 2 && now <= utc + 10, "the clock reads the host's UTC"))
        tap_diag("clock %lld, host %lld", now, utc);
    /* The first clock registered set the system time from its own. */
    long long sys = (long long)time(NULL);
    if (!tap_ok(now > 0 && sys >= now - 2 && sys <= now + 10, "the system time was set from the clock"))
        tap_diag("system %lld, clock %lld", sys, now);

    struct rtc_time set, got;
    /* The later checks for "2030-06-" and since_epoch rely on this time having been set. */
    seconds_tm(1907670896LL, &set); /* 2030-06-15 12:34:56 */
    int round = ioctl(rtc_fd, RTC_SET_TIME, &set) == 0 && ioctl(rtc_fd, RTC_RD_TIME, &got) == 0;
    /* One second is allowed, as the clock may tick between the set and the read. */
    long long drift = round ? tm_seconds(&got) - tm_seconds(&set) : -1;
    if (!tap_ok(round && drift >= 0 && drift <= 1, "a set time reads back"))
        tap_diag("read %lld s after", drift);
    tap_child("setting the clock as a user is refused with EACCES", set_as_user, NULL, TAP_CHILD_EXITS, 0);

    /* An alarm two seconds on, by read. */
    struct rtc_time alarm;
    now = rtc_now();
    seconds_tm(now + 2, &alarm);
    /* ALM_SET stores the time and AIE_ON enables the interrupt, so the order matters. AIE_OFF
       afterwards keeps alarm events out of the later reads. */
    int armed = ioctl(rtc_fd, RTC_ALM_SET, &alarm) == 0 && ioctl(rtc_fd, RTC_AIE_ON, 0) == 0;
    long ev = armed ? read_event() : -1;
    ioctl(rtc_fd, RTC_AIE_OFF, 0);
    if (!tap_ok(ev > 0 && (ev & RTC_AF) && rtc_now() >= now + 2, "the alarm interrupt arrives by read"))
        tap_diag("event %#lx", ev);

    /* And one second on, by poll. */
    now = rtc_now();
    seconds_tm(now + 1, &alarm);
    armed = ioctl(rtc_fd, RTC_ALM_SET, &alarm) == 0 && ioctl(rtc_fd, RTC_AIE_ON, 0) == 0;
    struct pollfd p = {rtc_fd, POLLIN, 0};
    /* The five second limit turns a lost interrupt into a result of 0, and the read is then
       skipped because it would block. */
    int polled = armed ? poll(&p, 1, 5000) : -1;
    ev = polled == 1 ? read_event() : -1;
    ioctl(rtc_fd, RTC_AIE_OFF, 0);
    tap_ok(polled == 1 && (p.revents & POLLIN) && ev > 0 && (ev & RTC_AF), "the alarm interrupt wakes a poll");

    ev = ioctl(rtc_fd, RTC_UIE_ON, 0) == 0 ? read_event() : -1;
    ioctl(rtc_fd, RTC_UIE_OFF, 0);
    if (!tap_ok(ev > 0 && (ev & RTC_UF), "the update interrupt arrives"))
        tap_diag("event %#lx", ev);

    /* The rate is set before the interrupt is enabled. The check rests on one event's flag and the
       rate read back; the interval is not measured. */
    ev = ioctl(rtc_fd, RTC_IRQP_SET, 4) == 0 && ioctl(rtc_fd, RTC_PIE_ON, 0) == 0 ? read_event() : -1;
    ioctl(rtc_fd, RTC_PIE_OFF, 0);
    unsigned long freq = 0;
    if (!tap_ok(ev > 0 && (ev & RTC_PF) && ioctl(rtc_fd, RTC_IRQP_READ, &freq) == 0 && freq == 4,
                "the periodic interrupt arrives at 4 Hz"))
        tap_diag("event %#lx, frequency %lu", ev, freq);

    struct rtc_wkalrm wk = {0}, wk_got = {0};
    /* 25 hours ahead falls on another date, so the comparison covers the date as well as the time
       of day. */
    seconds_tm(rtc_now() + 86400 + 3600, &wk.time);
    wk.enabled = 0;
    int wk_ok = ioctl(rtc_fd, RTC_WKALM_SET, &wk) == 0 && ioctl(rtc_fd, RTC_WKALM_RD, &wk_got) == 0;
    tap_ok(wk_ok && !wk_got.enabled && tm_seconds(&wk_got.time) == tm_seconds(&wk.time),
           "WKALM_SET and WKALM_RD round-trip a disabled alarm");

    /* A time of day already past today is tomorrow's. */
    now = rtc_now();
    struct rtc_time earlier;
    /* The clock was set to 12:34:56, so an hour earlier is still the same day. The expected alarm
       is now - 3600 + 86400, or 82800 seconds ahead. */
    seconds_tm(now - 3600, &earlier);
    int alm_ok = ioctl(rtc_fd, RTC_ALM_SET, &earlier) == 0 && ioctl(rtc_fd, RTC_WKALM_RD, &wk_got) == 0;
    long long when = alm_ok ? tm_seconds(&wk_got.time) : -1;
    if (!tap_ok(when == now - 3600 + 86400, "ALM_SET of a past hour sets tomorrow's alarm"))
        tap_diag("alarm at %lld, now %lld", when, now);

    tap_ok(read_file("/proc/driver/rtc", buf, sizeof buf) > 0 && strstr(buf, "rtc_time\t: ") &&
               strstr(buf, "rtc_date\t: 2030-06-"),
           "/proc/driver/rtc shows the time and date");
    char date[32] = "", tod[32] = "", epoch[32] = "";
    /* A date such as YYYY-MM-DD with its newline is 11 bytes, and HH:MM:SS with its newline 9. */
    int text = read_file(RTC0 "date", date, sizeof date) == 11 && read_file(RTC0 "time", tod, sizeof tod) == 9 &&
               read_file(RTC0 "since_epoch", epoch, sizeof epoch) > 0;
    if (!tap_ok(text && strncmp(date, "2030-06-", 8) == 0 && tod[2] == ':' && atoll(epoch) >= 1907670896LL,
                "sysfs shows date, time and seconds since the epoch"))
        tap_diag("date '%s' time '%s' since_epoch '%s'", date, tod, epoch);

    char small[2];
    /* All interrupts are off by now, so the size has to be refused before any wait for an event. */
    tap_ok(read(rtc_fd, small, sizeof small) == -1 && errno == EINVAL, "a short read is refused with EINVAL");
    /* Address 4 is not null but lies in the unmapped first page. */
    tap_ok(ioctl(rtc_fd, RTC_RD_TIME, (void *)4) == -1 && errno == EFAULT, "a bad pointer fails with EFAULT");

    /* An open descriptor holds a reference on the module, and with O_NONBLOCK the unload below
       fails at once instead of waiting for it. */
    close(rtc_fd);
    tap_ok(syscall(SYS_delete_module, "i2ctest", O_NONBLOCK) == 0 && !exists(RTC0 "dev"),
           "unloading i2ctest takes rtc0 away");
    return tap_done();
}
