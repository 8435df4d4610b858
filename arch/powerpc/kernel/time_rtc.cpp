// The board's real-time clock as the kernel sees it: the persistent clock read
// at boot and written back by timekeeping, and the "rtc-generic" device over
// the board record's RTC hooks.
#include <orvek/arch/machdep.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/platform_device.h>
#include <orvek/rtc.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>

namespace orvek {

ORVEK_C_BEGIN
// Seconds the board's time-init hook returned; applied to RTC writes.
long timezone_offset;
int rtc_generic_get_time(device* dev, rtc_time* tm);
int rtc_generic_set_time(device* dev, rtc_time* tm);
int rtc_init();
ORVEK_C_END

namespace {

constinit bool persistent_clock_first_read = true;

const rtc_class_ops rtc_generic_ops = {
    .read_time = rtc_generic_get_time,
    .set_time = rtc_generic_set_time,
};

platform_device rtc_generic_device;

}  // namespace

namespace {

s64 persistent_clock_seconds()
{
    if (persistent_clock_first_read) {
        persistent_clock_first_read = false;
        if (ppc_md.time_init)
            timezone_offset = ppc_md.time_init();
        if (ppc_md.get_boot_time)
            return ppc_md.get_boot_time() - timezone_offset;
    }
    if (!ppc_md.get_rtc_time)
        return 0;
    rtc_time tm = {};
    ppc_md.get_rtc_time(&tm);
    return mktime64(unsigned(tm.tm_year + 1900), unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday),
                    unsigned(tm.tm_hour), unsigned(tm.tm_min), unsigned(tm.tm_sec));
}

}  // namespace

void read_persistent_clock64(timespec64* ts)
{
    // A clock before 1970, by the RTC or by the boot time less the
    // timezone, counts as its start.
    ts->tv_sec = max(persistent_clock_seconds(), s64(0));
    ts->tv_nsec = 0;
}

int update_persistent_clock64(timespec64 now)
{
    if (!ppc_md.set_rtc_time)
        return -ENODEV;
    rtc_time rt;
    rtc_time64_to_tm(now.tv_sec + 1 + timezone_offset, &rt);
    return ppc_md.set_rtc_time(&rt);
}

int rtc_generic_get_time(device*, rtc_time* tm)
{
    ppc_md.get_rtc_time(tm);
    return 0;
}

int rtc_generic_set_time(device*, rtc_time* tm)
{
    if (!ppc_md.set_rtc_time || ppc_md.set_rtc_time(tm) < 0)
        return -EOPNOTSUPP;
    return 0;
}

__init int rtc_init()
{
    if (!ppc_md.get_rtc_time)
        return -ENODEV;
    rtc_generic_device.name = "rtc-generic";
    rtc_generic_device.id = PLATFORM_ID_NONE;
    rtc_generic_device.dev.platform_data = const_cast<rtc_class_ops*>(&rtc_generic_ops);
    return platform_device_register(&rtc_generic_device);
}

device_initcall(rtc_init);

}  // namespace orvek
