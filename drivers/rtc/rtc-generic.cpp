// "rtc-generic": a clock whose operations come with its platform device
// (the board's RTC hooks, for one).
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/platform_device.h>
#include <orvek/rtc.h>

namespace orvek {

namespace {

int generic_rtc_probe(platform_device* dev)
{
    auto* ops = static_cast<const rtc_class_ops*>(dev->dev.platform_data);
    rtc_device* rtc = devm_rtc_device_register(&dev->dev, "rtc-generic", ops, nullptr);
    if (IS_ERR(rtc))
        return int(PTR_ERR(rtc));
    platform_set_drvdata(dev, rtc);
    return 0;
}

platform_driver generic_rtc_driver = {
    .driver = {.name = "rtc-generic"},
};

__init int generic_rtc_driver_init() { return platform_driver_probe(&generic_rtc_driver, generic_rtc_probe); }

}  // namespace

device_initcall(generic_rtc_driver_init);

}  // namespace orvek
