// TODO(interim): the least of the RTC class: a list of clocks by name, read
// and set through their operations, the wake-up timer programmed straight
// into the clock, and the class interfaces offered every clock.
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/rtc.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Clocks sit in a fixed table and class interfaces in a linked list, while calls on a clock go
// straight to its driver's operations. Each clock and interface pair meets through add_dev when
// the second of the two arrives, so either may register first.
constexpr int RTC_MAX = 8;
constinit rtc_device* rtc_list[RTC_MAX];
constinit rtc_class_interface* interfaces;

}  // namespace

// Removal leaves holes in the table, so the scan steps over null slots instead of stopping at one.
// A name that matches nothing gives null.
rtc_device* rtc_class_open(const char* name)
{
    for (rtc_device* rtc : rtc_list) {
        const char* n = rtc ? dev_name(&rtc->dev) : nullptr;
        if (n && strcmp(n, name) == 0)
            return rtc;
    }
    return nullptr;
}

// rtc_class_open takes no reference, so there is nothing to give back.
void rtc_class_close(rtc_device*) {}

int rtc_read_time(rtc_device* rtc, rtc_time* tm)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->read_time)
        return -EINVAL;
    memset(tm, 0, sizeof(*tm));
    return rtc->ops->read_time(rtc->parent, tm);
}

int rtc_set_time(rtc_device* rtc, rtc_time* tm)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->set_time)
        return -EINVAL;
    return rtc->ops->set_time(rtc->parent, tm);
}

void rtc_timer_init(rtc_timer* timer, void (*func)(rtc_device*), rtc_device* rtc)
{
    *timer = {.func = func, .rtc = rtc, .expires = 0, .period = 0, .enabled = false};
}

int rtc_timer_start(rtc_device* rtc, rtc_timer* timer, ktime_t expires, ktime_t period)
{
    if (!rtc->ops)
        return -ENODEV;
    if (!rtc->ops->set_alarm_time)
        return -EINVAL;
    timer->expires = expires;
    timer->period = period;
    int ret = rtc->ops->set_alarm_time(rtc->parent, expires);
    // The timer counts as running only if the driver accepted the alarm.
    timer->enabled = ret == 0;
    return ret;
}

void rtc_timer_cancel(rtc_device*, rtc_timer* timer) { timer->enabled = false; }

int rtc_class_interface_register(rtc_class_interface* intf)
{
    intf->next = interfaces;
    interfaces = intf;
    for (rtc_device* rtc : rtc_list)
        if (rtc)
            intf->add_dev(rtc);
    return 0;
}

void rtc_class_interface_unregister(rtc_class_interface* intf)
{
    // The pointer walks the links, not the nodes, so unlinking the head and unlinking a later
    // entry are the same write.
    for (rtc_class_interface** p = &interfaces; *p; p = &(*p)->next) {
        if (*p == intf) {
            *p = intf->next;
            return;
        }
    }
}

int rtc_class_add_device(rtc_device* rtc)
{
    // The loop variable is a reference, so the assignment fills the table itself. With all 8 slots
    // taken, no interface is called and the caller gets -ENOSPC.
    for (rtc_device*& slot : rtc_list) {
        if (!slot) {
            slot = rtc;
            rtc->registered = 1;
            for (rtc_class_interface* intf = interfaces; intf; intf = intf->next)
                intf->add_dev(rtc);
            return 0;
        }
    }
    return -ENOSPC;
}

void rtc_class_remove_device(rtc_device* rtc)
{
    for (rtc_device*& slot : rtc_list)
        if (slot == rtc)
            slot = nullptr;
    rtc->registered = 0;
}

}  // namespace orvek
