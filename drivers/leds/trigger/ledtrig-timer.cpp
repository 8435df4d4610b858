// The "timer" trigger: the LED blinks with the on and off times of its
// "delay_on" and "delay_off" files (500 ms each by default, or the two
// values of its "led-pattern" when attached as the default trigger).
#include <orvek/device.h>
#include <orvek/init.h>
#include <orvek/kstrtox.h>
#include <orvek/leds.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

// A new on or off time: blinks with it and the other time, then keeps the
// time as the hardware may have adjusted it.
ssize_t led_delay_store(device* dev, const char* buf, size_t size, bool on)
{
    led_classdev* led_cdev = dev_to_led_cdev(dev);
    unsigned long state;
    int ret = kstrtoul(buf, 10, &state);
    if (ret)
        return ret;
    unsigned long delay_on = on ? state : led_cdev->blink_delay_on;
    unsigned long delay_off = on ? led_cdev->blink_delay_off : state;
    led_blink_set(led_cdev, &delay_on, &delay_off);
    if (on)
        led_cdev->blink_delay_on = delay_on;
    else
        led_cdev->blink_delay_off = delay_off;
    return ssize_t(size);
}

ssize_t led_delay_on_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%lu\n", dev_to_led_cdev(dev)->blink_delay_on);
}

ssize_t led_delay_on_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    return led_delay_store(dev, buf, size, true);
}

ssize_t led_delay_off_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%lu\n", dev_to_led_cdev(dev)->blink_delay_off);
}

ssize_t led_delay_off_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    return led_delay_store(dev, buf, size, false);
}

device_attribute dev_attr_delay_on = {{"delay_on", 0644}, led_delay_on_show, led_delay_on_store};
device_attribute dev_attr_delay_off = {{"delay_off", 0644}, led_delay_off_show, led_delay_off_store};
attribute* timer_trig_attrs[] = {&dev_attr_delay_on.attr, &dev_attr_delay_off.attr, nullptr};
const attribute_group timer_trig_group = {.attrs = timer_trig_attrs};
const attribute_group* timer_trig_groups[] = {&timer_trig_group, nullptr};

void pattern_init(led_classdev* led_cdev)
{
    unsigned int size = 0;
    u32* pattern = led_get_default_pattern(led_cdev, &size);
    if (!pattern)
        return;
    if (size != 2) {
        dev_warn(led_cdev->dev, "Expected 2 but got %u values for delays pattern\n", size);
        kfree(pattern);
        return;
    }
    led_cdev->blink_delay_on = pattern[0];
    led_cdev->blink_delay_off = pattern[1];
    kfree(pattern);
}

int timer_trig_activate(led_classdev* led_cdev)
{
    if (led_cdev->flags & LED_INIT_DEFAULT_TRIGGER) {
        pattern_init(led_cdev);
        // The default trigger is attached now.
        led_cdev->flags &= ~LED_INIT_DEFAULT_TRIGGER;
    }
    led_blink_set(led_cdev, &led_cdev->blink_delay_on, &led_cdev->blink_delay_off);
    return 0;
}

void timer_trig_deactivate(led_classdev* led_cdev)
{
    // Stops the software blink through the LED worker.
    led_set_brightness(led_cdev, LED_OFF);
}

led_trigger timer_led_trigger = {
    .name = "timer",
    .activate = timer_trig_activate,
    .deactivate = timer_trig_deactivate,
    .groups = timer_trig_groups,
};

int timer_led_trigger_init() { return led_trigger_register(&timer_led_trigger); }

}  // namespace

device_initcall(timer_led_trigger_init);

}  // namespace orvek
