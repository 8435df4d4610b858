// The test module ledtest: two LEDs, "ledtest:a" and "ledtest:b" (the
// second with a maximum brightness of 3), that log every brightness their
// driver is given, so that the boot test (tests/user/led_check.c) sees the
// triggers drive them. "ledtest:b" also takes the netdev trigger's modes in
// hardware, as a PHY's LED would, for the device dummy0; it logs each mode
// it is given.
#include <orvek/leds.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

void ledtest_set(led_classdev* led_cdev, led_brightness value)
{
    pr_info("ledtest: %s %u\n", led_cdev->name, unsigned(value));
}

unsigned long ledtest_hw_mode;

int ledtest_hw_is_supported(led_classdev*, unsigned long) { return 0; }

int ledtest_hw_set(led_classdev* led_cdev, unsigned long flags)
{
    ledtest_hw_mode = flags;
    pr_info("ledtest: %s hardware mode %#lx\n", led_cdev->name, flags);
    return 0;
}

int ledtest_hw_get(led_classdev*, unsigned long* flags)
{
    *flags = ledtest_hw_mode;
    return 0;
}

// The device the hardware shows: dummy0 while it exists. The LED core
// compares the pointer only, so no reference is kept.
device* ledtest_hw_device(led_classdev*)
{
    net_device* dev = dev_get_by_name(&init_net, "dummy0");
    if (!dev)
        return nullptr;
    dev_put(dev);
    return &dev->dev;
}

led_classdev ledtest_a = {.name = "ledtest:a", .brightness_set = ledtest_set};
led_classdev ledtest_b = {.name = "ledtest:b",
                          .max_brightness = 3,
                          .brightness_set = ledtest_set,
                          .hw_control_trigger = "netdev",
                          .hw_control_is_supported = ledtest_hw_is_supported,
                          .hw_control_set = ledtest_hw_set,
                          .hw_control_get = ledtest_hw_get,
                          .hw_control_get_device = ledtest_hw_device};

int ledtest_init()
{
    int err = led_classdev_register_ext(nullptr, &ledtest_a, nullptr);
    if (err)
        return err;
    err = led_classdev_register_ext(nullptr, &ledtest_b, nullptr);
    if (err)
        led_classdev_unregister(&ledtest_a);
    return err;
}

void ledtest_exit()
{
    led_classdev_unregister(&ledtest_b);
    led_classdev_unregister(&ledtest_a);
}

}  // namespace

module_init(ledtest_init)
module_exit(ledtest_exit)

}  // namespace orvek
