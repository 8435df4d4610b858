// The "heartbeat" trigger: two short beats per period, the period
// shortening as the one-minute load rises (1260 ms at load 0, tending to
// 300 ms); dark after a panic, and gone at reboot.
#include <orvek/bitops.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/kstrtox.h>
#include <orvek/leds.h>
#include <orvek/notifier.h>
#include <orvek/panic.h>
#include <orvek/reboot.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/sysfs.h>
#include <orvek/timer.h>

namespace orvek {

namespace {

// Drives an LED from a timer that re-arms itself and steps through four phases, by turns lit and
// dark. Activation allocates one record per LED, attaches it as trigger data and calls the timer
// function once by hand; each run then sets the brightness and arms the next. The "invert" file
// swaps the lit and dark phases through the same record. Two notifiers end the beat from outside:
// the panic one sets the flag below, which the next timer run reads, and the reboot one
// unregisters the trigger.
int panic_heartbeats;

struct heartbeat_trig_data {
    led_classdev* led_cdev;
    // The phase the next run will show, 0 to 3.
    unsigned int phase;
    // Held in jiffies once phase 0 has converted it. Phases 1 to 3 reuse it, so a change of load
    // shows from the next period on.
    unsigned int period;
    timer beat_timer;
    unsigned int invert;
};

// Lit phases last 70 ms.
constexpr unsigned BEAT_TICKS = 7;

void led_heartbeat_function(timer* t)
{
    heartbeat_trig_data* data = container_of(t, heartbeat_trig_data, beat_timer);
    led_classdev* led_cdev = data->led_cdev;
    // Returning before mod_timer leaves the timer unarmed, so the LED stays dark.
    if (unlikely(panic_heartbeats)) {
        led_set_brightness_nosleep(led_cdev, LED_OFF);
        return;
    }
    if (test_and_clear_bit(LED_BLINK_BRIGHTNESS_CHANGE, &led_cdev->work_flags))
        led_cdev->blink_brightness = led_cdev->new_blink_brightness;

    unsigned long delay = 0;
    unsigned int brightness = 0;
    switch (data->phase) {
    case 0:
        // 300 ms plus a part that shrinks with the load: 1260 ms at 0.
        data->period = 300 + unsigned(13762560ul / (5 * avenrun[0] + 14336));
        // With avenrun[0] at 2048 the sum above is 300 + 13762560 / 24576 = 860 ms.
        data->period = unsigned(msecs_to_jiffies(data->period));
        delay = BEAT_TICKS;
        data->phase++;
        if (!data->invert)
            brightness = unsigned(led_cdev->blink_brightness);
        break;
    case 1:
        // At a 10 ms tick, 1260 ms is 126 ticks: 7 lit, 126 / 4 - 7 = 24 dark, 7 lit and 126 - 31
        // - 7 = 88 dark, 126 in all.
        delay = data->period / 4 - BEAT_TICKS;
        data->phase++;
        if (data->invert)
            brightness = unsigned(led_cdev->blink_brightness);
        break;
    case 2:
        delay = BEAT_TICKS;
        data->phase++;
        if (!data->invert)
            brightness = unsigned(led_cdev->blink_brightness);
        break;
    default:
        delay = data->period - data->period / 4 - BEAT_TICKS;
        data->phase = 0;
        if (data->invert)
            brightness = unsigned(led_cdev->blink_brightness);
        break;
    }
    led_set_brightness_nosleep(led_cdev, brightness);
    mod_timer(&data->beat_timer, jiffies + delay);
}

ssize_t led_invert_show(device* dev, device_attribute*, char* buf)
{
    auto* data = static_cast<heartbeat_trig_data*>(led_get_trigger_data(static_cast<led_classdev*>(dev_get_drvdata(dev))));
    return sysfs_emit(buf, "%u\n", data->invert);
}

ssize_t led_invert_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    auto* data = static_cast<heartbeat_trig_data*>(led_get_trigger_data(static_cast<led_classdev*>(dev_get_drvdata(dev))));
    unsigned long state;
    int ret = kstrtoul(buf, 0, &state);
    if (ret)
        return ret;
    data->invert = !!state;
    return ssize_t(size);
}

device_attribute dev_attr_invert = {{"invert", 0644}, led_invert_show, led_invert_store};
attribute* heartbeat_trig_attrs[] = {&dev_attr_invert.attr, nullptr};
const attribute_group heartbeat_trig_group = {.attrs = heartbeat_trig_attrs};
const attribute_group* heartbeat_trig_groups[] = {&heartbeat_trig_group, nullptr};

int heartbeat_trig_activate(led_classdev* led_cdev)
{
    auto* data = static_cast<heartbeat_trig_data*>(kzalloc(sizeof(heartbeat_trig_data), GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    led_set_trigger_data(led_cdev, data);
    data->led_cdev = led_cdev;
    timer_setup(&data->beat_timer, led_heartbeat_function, 0);
    data->phase = 0;
    if (!led_cdev->blink_brightness)
        led_cdev->blink_brightness = int(led_cdev->max_brightness);
    // Called directly, so the first beat shows at once and the call itself arms the timer. The LED
    // pointer, the timer, the phase and the blink brightness must be set before it.
    led_heartbeat_function(&data->beat_timer);
    // A brightness written meanwhile changes only the lit phases.
    set_bit(LED_BLINK_SW, &led_cdev->work_flags);
    return 0;
}

void heartbeat_trig_deactivate(led_classdev* led_cdev)
{
    auto* data = static_cast<heartbeat_trig_data*>(led_get_trigger_data(led_cdev));
    // Waits for a running timer function and also stops it from re-arming; otherwise a late run
    // would use the record freed next.
    timer_shutdown_sync(&data->beat_timer);
    kfree(data);
    clear_bit(LED_BLINK_SW, &led_cdev->work_flags);
}

led_trigger heartbeat_led_trigger = {
    .name = "heartbeat",
    .activate = heartbeat_trig_activate,
    .deactivate = heartbeat_trig_deactivate,
    .groups = heartbeat_trig_groups,
};

int heartbeat_reboot_notifier(notifier_block*, unsigned long, void*)
{
    led_trigger_unregister(&heartbeat_led_trigger);
    return NOTIFY_DONE;
}

int heartbeat_panic_notifier(notifier_block*, unsigned long, void*)
{
    panic_heartbeats = 1;
    return NOTIFY_DONE;
}

notifier_block heartbeat_reboot_nb = {.notifier_call = heartbeat_reboot_notifier};
notifier_block heartbeat_panic_nb = {.notifier_call = heartbeat_panic_notifier};

int heartbeat_trig_init()
{
    int rc = led_trigger_register(&heartbeat_led_trigger);
    // The notifiers follow a successful registration, because the reboot one unregisters the
    // trigger.
    if (!rc) {
        atomic_notifier_chain_register(&panic_notifier_list, &heartbeat_panic_nb);
        register_reboot_notifier(&heartbeat_reboot_nb);
    }
    return rc;
}

}  // namespace

device_initcall(heartbeat_trig_init);

}  // namespace orvek
