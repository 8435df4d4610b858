// The LED core: brightness changes applied at once or deferred to a worker
// when only a sleeping operation exists, software and one-shot blinking on
// a kernel timer, and LED names and defaults from firmware properties.
#include <orvek/bitops.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/leds.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "leds.h"

namespace orvek {

// Turns brightness and blink requests into calls on the LED's hooks, at once where the
// non-sleeping hook exists and otherwise through one work item per LED. Requests meet in
// led_classdev: bits in work_flags say what is pending or running, and delayed_set_value and the
// delayed delays carry the values to the worker. A software blink is a timer that flips the LED at
// each expiry and rearms itself, while led_set_brightness only leaves it notes in work_flags.
// led_init_core has to run before a call that queues the work or touches the timer. The remaining
// functions read firmware properties to build a name, a pattern or a default state.
const char* const led_colors[LED_COLOR_ID_MAX] = {
    "white", "red",    "green",  "blue", "amber", "violet", "yellow", "ir",
    "multicolor", "rgb", "purple", "orange", "pink", "cyan", "lime",
};

namespace {

// Without the hook the result is -ENOTSUPP, which callers take as the sign to use the sleeping
// hook instead. The hook itself returns nothing, so a call to it counts as success.
int __led_set_brightness(led_classdev* led_cdev, unsigned int value)
{
    if (!led_cdev->brightness_set)
        return -ENOTSUPP;
    led_cdev->brightness_set(led_cdev, led_brightness(value));
    return 0;
}

int __led_set_brightness_blocking(led_classdev* led_cdev, unsigned int value)
{
    if (!led_cdev->brightness_set_blocking)
        return -ENOTSUPP;
    return led_cdev->brightness_set_blocking(led_cdev, led_brightness(value));
}

void led_set_brightness_from_worker(led_classdev* led_cdev, unsigned int value)
{
    int ret = __led_set_brightness(led_cdev, value);
    if (ret == -ENOTSUPP)
        ret = __led_set_brightness_blocking(led_cdev, value);
    // A pluggable LED may be gone while it unregisters.
    if (ret < 0 &&
        !(ret == -ENODEV && (led_cdev->flags & LED_UNREGISTERING) && (led_cdev->flags & LED_HW_PLUGGABLE)))
        pr_err("Setting an LED's brightness failed (%d)\n", ret);
}

// One work item serves every kind of deferred request, and the bits tell which ones are due. Each
// bit is tested and cleared in one atomic step before its work is done, so a request that arrives
// meanwhile sets it again for the next run.
void set_brightness_delayed(work_struct* ws)
{
    led_classdev* led_cdev = container_of(ws, led_classdev, set_brightness_work);
    // Stopping the blink waits for a running timer callback, which is why led_set_brightness
    // leaves it to this worker. The request then becomes an ordinary off write in the next step.
    if (test_and_clear_bit(LED_BLINK_DISABLE, &led_cdev->work_flags)) {
        led_stop_software_blink(led_cdev);
        set_bit(LED_SET_BRIGHTNESS_OFF, &led_cdev->work_flags);
    }
    // An off request and a later on request queued before the worker ran
    // are applied in that order.
    if (test_and_clear_bit(LED_SET_BRIGHTNESS_OFF, &led_cdev->work_flags)) {
        led_set_brightness_from_worker(led_cdev, LED_OFF);
        // delayed_set_value holds only the latest request. After led_set_brightness_nopm with 0
        // and then 200 it is 200, so the worker writes 0 first and 200 right after.
        if (led_cdev->delayed_set_value != 0)
            set_bit(LED_SET_BRIGHTNESS, &led_cdev->work_flags);
    }
    if (test_and_clear_bit(LED_SET_BRIGHTNESS, &led_cdev->work_flags))
        led_set_brightness_from_worker(led_cdev, unsigned(led_cdev->delayed_set_value));
    // The delays are copied to locals because led_blink_set takes pointers and may write other
    // delays through them. The stored request stays as it was made.
    if (test_and_clear_bit(LED_SET_BLINK, &led_cdev->work_flags)) {
        unsigned long delay_on = led_cdev->delayed_delay_on;
        unsigned long delay_off = led_cdev->delayed_delay_off;
        led_blink_set(led_cdev, &delay_on, &delay_off);
    }
}

// Each expiry runs one phase and arms the next, with led_cdev->brightness telling which phase is
// ending. With delays of 100 on and 900 off and a brightness of 255, this tick saves 255, writes 0
// and waits 900 ms; the next one reads 0, writes 255 and waits 100 ms.
void led_timer_function(timer* t)
{
    led_classdev* led_cdev = container_of(t, led_classdev, blink_timer);
    // A zero delay leaves nothing to alternate, so the LED goes dark and the timer is not rearmed.
    // Clearing LED_BLINK_SW lets led_set_brightness write directly again.
    if (!led_cdev->blink_delay_on || !led_cdev->blink_delay_off) {
        led_set_brightness_nosleep(led_cdev, LED_OFF);
        clear_bit(LED_BLINK_SW, &led_cdev->work_flags);
        return;
    }
    // The stop bit was set by the previous tick and is acted on only now, so the last phase lasts
    // its full delay. Until then the timer is pending and led_blink_set_oneshot ignores new
    // requests.
    if (test_and_clear_bit(LED_BLINK_ONESHOT_STOP, &led_cdev->work_flags)) {
        clear_bit(LED_BLINK_SW, &led_cdev->work_flags);
        return;
    }
    unsigned int brightness = led_cdev->brightness;
    unsigned long delay;
    // A level requested during the blink is taken from new_blink_brightness once. If it is 80,
    // this tick writes 80 and the next off tick saves 80 in blink_brightness, so later lit phases
    // keep it without the bit.
    if (!brightness) {
        // Time to switch the LED on.
        if (test_and_clear_bit(LED_BLINK_BRIGHTNESS_CHANGE, &led_cdev->work_flags))
            brightness = unsigned(led_cdev->new_blink_brightness);
        else
            brightness = unsigned(led_cdev->blink_brightness);
        delay = led_cdev->blink_delay_on;
    } else {
        // Store the current brightness for the next on phase.
        led_cdev->blink_brightness = int(brightness);
        brightness = LED_OFF;
        delay = led_cdev->blink_delay_off;
    }
    // led_set_brightness would not do here: with LED_BLINK_SW set it takes 0 as a request to end
    // the blink and only records other values.
    led_set_brightness_nosleep(led_cdev, brightness);
    // A one-shot blink ends once it is back at its resting state.
    if (test_bit(LED_BLINK_ONESHOT, &led_cdev->work_flags)) {
        // The resting state is lit for an inverted blink and dark otherwise. A normal one-shot on
        // a dark LED lights it at the first tick, darkens it and sets the stop bit at the second,
        // and ends at the third.
        if (test_bit(LED_BLINK_INVERT, &led_cdev->work_flags)) {
            if (brightness)
                set_bit(LED_BLINK_ONESHOT_STOP, &led_cdev->work_flags);
        } else {
            if (!brightness)
                set_bit(LED_BLINK_ONESHOT_STOP, &led_cdev->work_flags);
        }
    }
    mod_timer(&led_cdev->blink_timer, jiffies + msecs_to_jiffies(unsigned(delay)));
}

// The lit level is the current brightness, or the last blink's level if the LED is dark, or
// max_brightness if there is none. A dark LED that has never blinked and has a maximum of 255
// therefore blinks at 255.
void led_set_software_blink(led_classdev* led_cdev, unsigned long delay_on, unsigned long delay_off)
{
    unsigned int current_brightness = led_cdev->brightness;
    if (current_brightness)
        led_cdev->blink_brightness = int(current_brightness);
    if (!led_cdev->blink_brightness)
        led_cdev->blink_brightness = int(led_cdev->max_brightness);
    led_cdev->blink_delay_on = delay_on;
    led_cdev->blink_delay_off = delay_off;
    // One zero delay means a steady state, dark here and lit in the next case. Neither sets
    // LED_BLINK_SW or arms the timer.
    if (!delay_on) {
        led_set_brightness_nosleep(led_cdev, LED_OFF);
        return;
    }
    if (!delay_off) {
        led_set_brightness_nosleep(led_cdev, unsigned(led_cdev->blink_brightness));
        return;
    }
    // The bit is set before the timer is armed, so brightness requests are already routed to the
    // blink when it first ticks. That tick comes one jiffy later and flips the present state, so a
    // lit LED starts with its off phase.
    set_bit(LED_BLINK_SW, &led_cdev->work_flags);
    mod_timer(&led_cdev->blink_timer, jiffies + 1);
}

// The hardware hook gets the first chance, and a nonzero result from it falls back to the timer.
// One-shot blinks skip the hook. The default is written back through the pointers, so a caller
// that passed 0 and 0 finds 500 and 500 after a software blink starts.
void led_blink_setup(led_classdev* led_cdev, unsigned long* delay_on, unsigned long* delay_off)
{
    if (!test_bit(LED_BLINK_ONESHOT, &led_cdev->work_flags) && led_cdev->blink_set &&
        !led_cdev->blink_set(led_cdev, delay_on, delay_off))
        return;
    // Blink at 1 Hz by default.
    if (!*delay_on && !*delay_off)
        *delay_on = *delay_off = 500;
    led_set_software_blink(led_cdev, *delay_on, *delay_off);
}

}  // namespace

// Both callbacks find their LED with container_of, so the work item and the timer have to stay
// embedded in led_classdev.
void led_init_core(led_classdev* led_cdev)
{
    INIT_WORK(&led_cdev->set_brightness_work, set_brightness_delayed);
    timer_setup(&led_cdev->blink_timer, led_timer_function, 0);
}

// Waits for a running timer callback before changing anything, so an old tick cannot rearm the
// timer behind the new blink. For the same reason it must not be called from the timer callback,
// which would wait for itself.
void led_blink_set(led_classdev* led_cdev, unsigned long* delay_on, unsigned long* delay_off)
{
    timer_delete_sync(&led_cdev->blink_timer);
    clear_bit(LED_BLINK_SW, &led_cdev->work_flags);
    // The one-shot bit has to go before led_blink_setup, which would otherwise pass over the
    // hardware hook and blink in software.
    clear_bit(LED_BLINK_ONESHOT, &led_cdev->work_flags);
    clear_bit(LED_BLINK_ONESHOT_STOP, &led_cdev->work_flags);
    led_blink_setup(led_cdev, delay_on, delay_off);
}

void led_blink_set_oneshot(led_classdev* led_cdev, unsigned long* delay_on, unsigned long* delay_off, int invert)
{
    // LED_BLINK_ONESHOT stays set after a one-shot has finished, so only the pending timer shows
    // that one is still running. A request made during that time is dropped, neither queued nor
    // used to extend the blink.
    if (test_bit(LED_BLINK_ONESHOT, &led_cdev->work_flags) && timer_pending(&led_cdev->blink_timer))
        return;
    set_bit(LED_BLINK_ONESHOT, &led_cdev->work_flags);
    // A stop bit left from an earlier blink would end the new one at its first tick.
    clear_bit(LED_BLINK_ONESHOT_STOP, &led_cdev->work_flags);
    if (invert)
        set_bit(LED_BLINK_INVERT, &led_cdev->work_flags);
    else
        clear_bit(LED_BLINK_INVERT, &led_cdev->work_flags);
    led_blink_setup(led_cdev, delay_on, delay_off);
}

// The delays come by value, so the caller does not learn of changes that the hook or the default
// makes to them.
void led_blink_set_nosleep(led_classdev* led_cdev, unsigned long delay_on, unsigned long delay_off)
{
    // A hardware blink that may sleep goes through the worker.
    if (led_cdev->blink_set && led_cdev->brightness_set_blocking) {
        // There is room for one pair of delays, so a second request made before the worker runs
        // replaces the first.
        led_cdev->delayed_delay_on = delay_on;
        led_cdev->delayed_delay_off = delay_off;
        set_bit(LED_SET_BLINK, &led_cdev->work_flags);
        queue_work(system_percpu_wq, &led_cdev->set_brightness_work);
        return;
    }
    led_blink_set(led_cdev, &delay_on, &delay_off);
}

// Leaves the LED in whatever phase it was in; a caller that wants it dark has to write that
// itself. Zeroing the delays also lets led_set_brightness_sync work again, as it takes a nonzero
// delay for a blink.
void led_stop_software_blink(led_classdev* led_cdev)
{
    timer_delete_sync(&led_cdev->blink_timer);
    led_cdev->blink_delay_on = 0;
    led_cdev->blink_delay_off = 0;
    clear_bit(LED_BLINK_SW, &led_cdev->work_flags);
}

void led_set_brightness(led_classdev* led_cdev, unsigned int brightness)
{
    // While blinking in software, 0 stops the blink (which may sleep, so
    // the worker does it) and other values change the lit phases.
    if (test_bit(LED_BLINK_SW, &led_cdev->work_flags)) {
        // Neither branch writes led_cdev->brightness, because the timer callback reads it to tell
        // a lit phase from a dark one.
        if (!brightness) {
            set_bit(LED_BLINK_DISABLE, &led_cdev->work_flags);
            queue_work(system_percpu_wq, &led_cdev->set_brightness_work);
        } else {
            set_bit(LED_BLINK_BRIGHTNESS_CHANGE, &led_cdev->work_flags);
            led_cdev->new_blink_brightness = int(brightness);
        }
        return;
    }
    led_set_brightness_nosleep(led_cdev, brightness);
}

// Neither limits the value to max_brightness nor records it in led_cdev->brightness, and it
// ignores LED_SUSPENDED. led_set_brightness_nosleep does all three before it calls this.
void led_set_brightness_nopm(led_classdev* led_cdev, unsigned int value)
{
    if (!__led_set_brightness(led_cdev, value))
        return;
    // Only a sleeping operation: the worker applies the value.
    led_cdev->delayed_set_value = int(value);
    // An off request cancels a waiting level and a waiting blink, so 200 followed by 0 ends dark
    // with a single write. A nonzero request leaves a waiting off in place, and the worker applies
    // both.
    if (value) {
        set_bit(LED_SET_BRIGHTNESS, &led_cdev->work_flags);
    } else {
        clear_bit(LED_SET_BRIGHTNESS, &led_cdev->work_flags);
        clear_bit(LED_SET_BLINK, &led_cdev->work_flags);
        set_bit(LED_SET_BRIGHTNESS_OFF, &led_cdev->work_flags);
    }
    queue_work(system_percpu_wq, &led_cdev->set_brightness_work);
}

// Values above the maximum are cut to it, so 300 becomes 255 on an LED whose maximum is 255. While
// the LED is suspended only the field changes and the hardware is left alone.
void led_set_brightness_nosleep(led_classdev* led_cdev, unsigned int value)
{
    led_cdev->brightness = value < led_cdev->max_brightness ? value : led_cdev->max_brightness;
    if (led_cdev->flags & LED_SUSPENDED)
        return;
    led_set_brightness_nopm(led_cdev, led_cdev->brightness);
}

// Calls the sleeping hook directly and returns its result, so the caller must be able to sleep. An
// LED that has only the non-sleeping hook gives -ENOTSUPP.
int led_set_brightness_sync(led_classdev* led_cdev, unsigned int value)
{
    if (led_cdev->blink_delay_on || led_cdev->blink_delay_off)
        return -EBUSY;
    led_cdev->brightness = value < led_cdev->max_brightness ? value : led_cdev->max_brightness;
    if (led_cdev->flags & LED_SUSPENDED)
        return 0;
    return __led_set_brightness_blocking(led_cdev, led_cdev->brightness);
}

// Without a brightness_get hook the cached value stands and the result is still 0. An error from
// the hook also leaves the cached value unchanged.
int led_update_brightness(led_classdev* led_cdev)
{
    if (!led_cdev->brightness_get)
        return 0;
    int ret = led_cdev->brightness_get(led_cdev);
    if (ret < 0)
        return ret;
    led_cdev->brightness = unsigned(ret);
    return 0;
}

// The first read passes no buffer and so returns the number of values; the second fills an array
// of that size. The caller owns the array and frees it with kfree. *size is written only on
// success.
u32* led_get_default_pattern(led_classdev* led_cdev, unsigned int* size)
{
    fwnode_handle* fwnode = led_cdev->dev ? __dev_fwnode(led_cdev->dev) : nullptr;
    int count = fwnode_property_read_u32_array(fwnode, "led-pattern", nullptr, 0);
    if (count < 0)
        return nullptr;
    auto* pattern = static_cast<u32*>(kcalloc(size_t(count), sizeof(u32), GFP_KERNEL));
    if (!pattern)
        return nullptr;
    if (fwnode_property_read_u32_array(fwnode, "led-pattern", pattern, size_t(count))) {
        kfree(pattern);
        return nullptr;
    }
    *size = unsigned(count);
    return pattern;
}

// led_trigger_write tests this flag with led_access held and answers -EBUSY while it is set.
void led_sysfs_disable(led_classdev* led_cdev) { led_cdev->flags |= LED_SYSFS_DISABLE; }

void led_sysfs_enable(led_classdev* led_cdev) { led_cdev->flags &= ~LED_SYSFS_DISABLE; }

// The first source that yields something wins: label, then function and color, then default_label,
// then the firmware node's name. The buffer must hold LED_MAX_NAME_SIZE bytes, and longer names
// are cut to fit.
int led_compose_name(device* dev, const led_init_data* init_data, char* led_classdev_name)
{
    if (!led_classdev_name)
        return -EINVAL;
    fwnode_handle* fwnode = init_data->fwnode;
    const char* devicename = init_data->devicename;
    const char* label = nullptr;
    const char* function = nullptr;
    u32 color = 0, enumerator = 0;
    bool color_present = false, enumerator_present = false;

    if (fwnode) {
        // The presence of a label decides, not its value: if it cannot be read, color and function
        // are still not looked at, and the name comes from default_label or the node.
        if (fwnode_property_present(fwnode, "label")) {
            int ret = fwnode_property_read_string(fwnode, "label", &label);
            if (ret) {
                pr_err("Error parsing 'label' property (%d)\n", ret);
                label = nullptr;
            }
        } else {
            if (fwnode_property_present(fwnode, "color")) {
                // A color that cannot be read or is out of range is logged and left out, and
                // naming goes on. The range check also keeps the later index into led_colors
                // within the table.
                int ret = fwnode_property_read_u32_array(fwnode, "color", &color, 1);
                if (ret)
                    pr_err("Error parsing 'color' property (%d)\n", ret);
                else if (color >= LED_COLOR_ID_MAX)
                    pr_err("LED color identifier out of range\n");
                else
                    color_present = true;
            }
            if (fwnode_property_present(fwnode, "function")) {
                int ret = fwnode_property_read_string(fwnode, "function", &function);
                if (ret) {
                    pr_err("Error parsing 'function' property (%d)\n", ret);
                    function = nullptr;
                } else if (fwnode_property_present(fwnode, "function-enumerator")) {
                    ret = fwnode_property_read_u32_array(fwnode, "function-enumerator", &enumerator, 1);
                    if (ret)
                        pr_err("Error parsing 'function-enumerator' property (%d)\n", ret);
                    else
                        enumerator_present = true;
                }
            }
        }
    }

    if (label) {
        if (devicename)
            snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s:%s", devicename, label);
        else
            strscpy(led_classdev_name, label, LED_MAX_NAME_SIZE);
    } else if (function || color_present) {
        // Color 2, function "status" and enumerator 1 give "green:status-1", and with
        // devname_mandatory and the device name "ctl0" the result is "ctl0:green:status-1". A
        // missing part leaves its side of the colon empty, as in ":status".
        char tmp_buf[LED_MAX_NAME_SIZE];
        const char* color_name = color_present ? led_colors[color] : "";
        if (enumerator_present)
            snprintf(tmp_buf, sizeof tmp_buf, "%s:%s-%u", color_name, function ? function : "", enumerator);
        else
            snprintf(tmp_buf, sizeof tmp_buf, "%s:%s", color_name, function ? function : "");
        if (init_data->devname_mandatory)
            snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s:%s", devicename ? devicename : "", tmp_buf);
        else
            strscpy(led_classdev_name, tmp_buf, LED_MAX_NAME_SIZE);
    } else if (init_data->default_label) {
        if (!devicename) {
            pr_err("Legacy LED naming requires devicename segment\n");
            return -EINVAL;
        }
        snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s:%s", devicename, init_data->default_label);
    } else if (is_of_node(fwnode)) {
        strscpy(led_classdev_name, to_of_node(fwnode)->name, LED_MAX_NAME_SIZE);
    } else {
        return -EINVAL;
    }
    return 0;
}

// A missing or unreadable property and an unknown word all count as off; only exactly "keep" or
// "on" gives another state.
led_default_state led_init_default_state_get(fwnode_handle* fwnode)
{
    const char* state = nullptr;
    if (fwnode_property_read_string(fwnode, "default-state", &state))
        return LEDS_DEFSTATE_OFF;
    if (!strcmp(state, "keep"))
        return LEDS_DEFSTATE_KEEP;
    if (!strcmp(state, "on"))
        return LEDS_DEFSTATE_ON;
    return LEDS_DEFSTATE_OFF;
}

EXPORT_SYMBOL_GPL(led_colors);
EXPORT_SYMBOL_GPL(led_init_core);
EXPORT_SYMBOL_GPL(led_blink_set);
EXPORT_SYMBOL_GPL(led_blink_set_oneshot);
EXPORT_SYMBOL_GPL(led_blink_set_nosleep);
EXPORT_SYMBOL_GPL(led_stop_software_blink);
EXPORT_SYMBOL_GPL(led_set_brightness);
EXPORT_SYMBOL_GPL(led_set_brightness_nopm);
EXPORT_SYMBOL_GPL(led_set_brightness_nosleep);
EXPORT_SYMBOL_GPL(led_set_brightness_sync);
EXPORT_SYMBOL_GPL(led_update_brightness);
EXPORT_SYMBOL_GPL(led_get_default_pattern);
EXPORT_SYMBOL_GPL(led_sysfs_disable);
EXPORT_SYMBOL_GPL(led_sysfs_enable);
EXPORT_SYMBOL_GPL(led_compose_name);
EXPORT_SYMBOL_GPL(led_init_default_state_get);

}  // namespace orvek
