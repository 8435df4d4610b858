// The "default-on" trigger: an attached LED is fully on.
#include <orvek/init.h>
#include <orvek/leds.h>

namespace orvek {

namespace {

int defon_trig_activate(led_classdev* led_cdev)
{
    led_set_brightness_nosleep(led_cdev, led_cdev->max_brightness);
    return 0;
}

led_trigger defon_led_trigger = {
    .name = "default-on",
    .activate = defon_trig_activate,
};

int defon_led_trigger_init() { return led_trigger_register(&defon_led_trigger); }

}  // namespace

device_initcall(defon_led_trigger_init);

}  // namespace orvek
