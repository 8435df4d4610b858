// The test module ledtest: two LEDs, "ledtest:a" and "ledtest:b" (the
// second with a maximum brightness of 3), that log every brightness their
// driver is given, so that the boot test (tests/user/led_check.c) sees the
// triggers drive them.
#include <orvek/leds.h>
#include <orvek/module.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

void ledtest_set(led_classdev* led_cdev, led_brightness value)
{
    pr_info("ledtest: %s %u\n", led_cdev->name, unsigned(value));
}

led_classdev ledtest_a = {.name = "ledtest:a", .brightness_set = ledtest_set};
led_classdev ledtest_b = {.name = "ledtest:b", .max_brightness = 3, .brightness_set = ledtest_set};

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
