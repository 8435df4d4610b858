// The clocks' device nodes: the number region of the class and the class
// device's addition and removal.
#define pr_fmt(fmt) "rtc_core: " fmt

#include <orvek/bitops.h>
#include <orvek/cdev.h>
#include <orvek/kdev_t.h>
#include <orvek/printk.h>
#include <orvek/rtc.h>

#include "rtc_core.h"

namespace orvek {

namespace {

constexpr unsigned RTC_DEV_MAX = 16;  // clocks with a node
dev_t rtc_devt;

}  // namespace

void rtc_dev_init()
{
    int err = alloc_chrdev_region(&rtc_devt, 0, RTC_DEV_MAX, "rtc");
    if (err < 0)
        pr_err("failed to allocate char dev region\n");
}

int rtc_device_add(rtc_device* rtc)
{
    set_bit(RTC_NO_CDEV, &rtc->flags);
    return device_add(&rtc->dev);
}

void rtc_device_del(rtc_device* rtc) { device_del(&rtc->dev); }

}  // namespace orvek
