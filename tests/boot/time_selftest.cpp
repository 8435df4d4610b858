// A boot check of the time core, built into the image only for the boot test
// that asks for it: a kernel thread sleeps with msleep(100) and reports how
// long that took in guest time and whether high resolution was on by then.
#include <orvek/delay.h>
#include <orvek/hrtimer.h>
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/start_services.h>
#include <orvek/timekeeping.h>

namespace orvek {

namespace {

int time_selftest_thread(void*)
{
    ktime_t start = ktime_get();
    msleep(100);
    s64 took = ktime_get() - start;
    // 10 jiffies, one more, and the wheel's round-up: 110 to 120 ms.
    bool ok = took >= 110 * NSEC_PER_MSEC && took <= 120 * NSEC_PER_MSEC;
    pr_info("time selftest: msleep(100) took %lld us: %s\n", (long long)(took / 1000), ok ? "ok" : "out of range");
    pr_info("time selftest: high resolution %s\n", hrtimer_hres_active() ? "on" : "off");
    return 0;
}

__init int time_selftest()
{
    int pid = kernel_thread(time_selftest_thread, nullptr, "timetest", 0);
    if (pid < 0)
        pr_info("time selftest: no kernel thread (error %d)\n", pid);
    return 0;
}
late_initcall(time_selftest);

}  // namespace

}  // namespace orvek
