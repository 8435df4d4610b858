// A clock model in virtual time for the RTC class tests: the clock counts
// whole seconds of monotonic time from a base, its alarm register raises
// the interrupt on a high-resolution timer at the alarm's second, and the
// driver hands it to the class.
#pragma once

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/of.h>
#include <orvek/platform_device.h>
#include <orvek/rtc.h>
#include <orvek/timekeeping.h>
#include <orvek/workqueue.h>

namespace rtc_test {

using namespace orvek;

inline constexpr s64 T0 = 1800000000;  // a clock's time when a case starts

struct fake_clock {
    platform_device* pdev = nullptr;
    rtc_device* rtc = nullptr;
    rtc_class_ops ops{};
    s64 base = 0;  // the clock's seconds at monotonic time 0
    rtc_wkalrm hw{};
    bool irq_enabled = false;
    int set_alarm_error = 0;  // set_alarm's answer while not 0
    int set_alarm_calls = 0;
    int read_time_error = 0;
    bool alarm_without_date = false;  // the register holds a time of day only
    hrtimer fire{};

    static fake_clock* of(device* dev) { return static_cast<fake_clock*>(dev_get_drvdata(dev)); }
    s64 now() const { return base + ktime_get() / NSEC_PER_SEC; }
    void set_now(s64 secs) { base = secs - ktime_get() / NSEC_PER_SEC; }

    static int read_time(device* dev, rtc_time* tm)
    {
        fake_clock* f = of(dev);
        if (f->read_time_error)
            return f->read_time_error;
        rtc_time64_to_tm(f->now(), tm);
        return 0;
    }
    static int set_time(device* dev, rtc_time* tm)
    {
        of(dev)->set_now(rtc_tm_to_time64(tm));
        return 0;
    }
    static int read_alarm(device* dev, rtc_wkalrm* alarm)
    {
        fake_clock* f = of(dev);
        alarm->enabled = f->hw.enabled;
        alarm->time = f->hw.time;
        if (f->alarm_without_date) {
            alarm->time.tm_mday = -1;
            alarm->time.tm_mon = -1;
            alarm->time.tm_year = -1;
            alarm->time.tm_wday = -1;
            alarm->time.tm_yday = -1;
        }
        return 0;
    }
    // Arms the interrupt for the moment the clock reaches the alarm.
    void program()
    {
        hrtimer_cancel(&fire);
        if (!irq_enabled || !hw.enabled)
            return;
        s64 at = rtc_tm_to_time64(&hw.time) - base;
        hrtimer_start(&fire, at < 0 ? 0 : at * NSEC_PER_SEC, HRTIMER_MODE_ABS);
    }
    static int set_alarm(device* dev, rtc_wkalrm* alarm)
    {
        fake_clock* f = of(dev);
        f->set_alarm_calls++;
        if (f->set_alarm_error)
            return f->set_alarm_error;
        f->hw.enabled = alarm->enabled;
        f->hw.time = alarm->time;
        f->irq_enabled = alarm->enabled;
        f->program();
        return 0;
    }
    static int alarm_irq_enable(device* dev, unsigned int enabled)
    {
        fake_clock* f = of(dev);
        f->irq_enabled = enabled;
        f->hw.enabled = static_cast<unsigned char>(enabled);
        f->program();
        return 0;
    }
    static hrtimer_restart fired(hrtimer* t)
    {
        fake_clock* f = container_of(t, fake_clock, fire);
        rtc_update_irq(f->rtc, 1, RTC_AF | RTC_IRQF);
        return HRTIMER_NORESTART;
    }

    // The driver's operations: all of them.
    fake_clock()
    {
        ops.read_time = read_time;
        ops.set_time = set_time;
        ops.read_alarm = read_alarm;
        ops.set_alarm = set_alarm;
        ops.alarm_irq_enable = alarm_irq_enable;
        hrtimer_init(&fire, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        fire.callback = fired;
        set_now(T0);
    }
    fake_clock(const fake_clock&) = delete;
    ~fake_clock() { remove(); }

    // A platform device (with `np` as its node) and the clock on it,
    // allocated and not registered yet.
    rtc_device* allocate(device_node* np = nullptr)
    {
        pdev = platform_device_register_simple("test-clock", PLATFORM_ID_AUTO, nullptr, 0);
        EXPECT_FALSE(IS_ERR_OR_NULL(pdev));
        pdev->dev.of_node = np;
        dev_set_drvdata(&pdev->dev, this);
        rtc = devm_rtc_allocate_device(&pdev->dev);
        EXPECT_FALSE(IS_ERR(rtc));
        rtc->ops = &ops;
        return rtc;
    }
    int add(device_node* np = nullptr)
    {
        allocate(np);
        return __devm_rtc_register_device(nullptr, rtc);
    }
    // The parent's unbinding and removal.
    void remove()
    {
        hrtimer_cancel(&fire);
        if (!pdev)
            return;
        devres_release_all(&pdev->dev);
        platform_device_unregister(pdev);
        pdev = nullptr;
        rtc = nullptr;
    }
};

// Lets the timer work run what is queued.
inline void settle(fake_clock& f) { flush_work(&f.rtc->irqwork); }

// Sleeps about `ms` of virtual time, ending away from a second boundary so
// that the clock's alarm interrupt at that boundary has surely been taken.
inline void advance(fake_clock& f, s64 ms)
{
    s64 target = ktime_get() + ms * NSEC_PER_MSEC;
    s64 phase = target % NSEC_PER_SEC;
    if (phase < 200 * NSEC_PER_MSEC || phase > 800 * NSEC_PER_MSEC)
        target += 500 * NSEC_PER_MSEC;
    s64 us = (target - ktime_get()) / 1000;
    usleep_range(static_cast<unsigned long>(us), static_cast<unsigned long>(us));
    settle(f);
}

}  // namespace rtc_test
