// LED triggers: the list of triggers, attaching and detaching them (with a
// TRIGGER= uevent each time), default triggers attached whichever of LED
// and trigger registers second, the "trigger" file, and driving every
// attached LED at once.
#include <orvek/device.h>
#include <stdarg.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kernel.h>
#include <orvek/kobject.h>
#include <orvek/leds.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>
#include <orvek/workqueue.h>

#include "leds.h"

namespace orvek {

namespace {

// Connects LEDs to triggers so that one event reaches each LED attached to a trigger. The writers
// of the "trigger" file, default attachment, registration and unregistration all end in
// led_trigger_set, which they call with the LED's trigger_lock held for writing. Where locks nest,
// led_access comes first, then triggers_list_lock or leds_list_lock, then trigger_lock. Each
// trigger keeps its LEDs on an RCU list, which the event and blink functions walk without these
// locks, so detaching has to wait for those readers.
DECLARE_RWSEM(triggers_list_lock);
// Linked through next_trig and changed only with triggers_list_lock held for writing.
LIST_HEAD(trigger_list);

// A trigger without a type suits every LED. One with a type suits only LEDs that hold the same
// type pointer.
bool trigger_relevant(const led_classdev* led_cdev, const led_trigger* trig)
{
    return !trig->trigger_type || trig->trigger_type == led_cdev->trigger_type;
}

// The name compared as sysfs gives it: one trailing newline is ignored.
bool sysfs_name_eq(const char* written, const char* name)
{
    size_t n = strlen(name);
    if (strncmp(written, name, n) != 0)
        return false;
    // "timer" and "timer\n" both match the name "timer", but "timer2" does not, because a digit
    // follows the compared part. Equal first n characters mean that written[n] still lies within
    // the string.
    return written[n] == '\0' || (written[n] == '\n' && written[n + 1] == '\0');
}

// Appends to buf (null: only counts) as snprintf does; the characters that
// would be written.
int led_trigger_snprintf(char* buf, ssize_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// With a buffer the result is the number of characters really stored, so offsets added up from it
// never pass the end. With none it is the full length the text needs.
int led_trigger_snprintf(char* buf, ssize_t size, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = buf ? vscnprintf(buf, size_t(size), fmt, args) : vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    return i;
}

// Called once to count and once to write, so both passes must take the same path. With "timer"
// attached and "heartbeat" also registered, the text is "none [timer] heartbeat" and a newline, in
// list order.
int led_trigger_format(char* buf, size_t size, led_classdev* led_cdev)
{
    bool hit = false;
    int len = led_trigger_snprintf(buf, ssize_t(size), "%s", led_cdev->trigger ? "none" : "[none]");
    for (led_trigger& trig : list_entries<&led_trigger::next_trig>(&trigger_list)) {
        if (!trigger_relevant(led_cdev, &trig))
            continue;
        hit = led_cdev->trigger && !strcmp(led_cdev->trigger->name, trig.name);
        // In the counting pass size is 0 and the remaining size goes negative, which does no harm
        // since a null buffer makes led_trigger_snprintf ignore it.
        len += led_trigger_snprintf(buf ? buf + len : nullptr, ssize_t(size) - len, " %s%s%s", hit ? "[" : "",
                                    trig.name, hit ? "]" : "");
    }
    len += led_trigger_snprintf(buf ? buf + len : nullptr, ssize_t(size) - len, "\n");
    return len;
}

}  // namespace

// Returns count for "none" or once a matching trigger is found, and -EINVAL if no registered
// trigger has the name and suits the LED.
ssize_t led_trigger_write(file*, kobject* kobj, bin_attribute*, char* buf, loff_t, size_t count)
{
    device* dev = kobj_to_dev(kobj);
    auto* led_cdev = static_cast<led_classdev*>(dev_get_drvdata(dev));
    ssize_t ret = ssize_t(count);
    mutex_lock(&led_cdev->led_access);
    if (led_cdev->flags & LED_SYSFS_DISABLE) {
        ret = -EBUSY;
        goto unlock;
    }
    if (sysfs_name_eq(buf, "none")) {
        led_trigger_remove(led_cdev);
        goto unlock;
    }
    ret = -EINVAL;
    {
        // Held from the search through the attachment, because led_trigger_unregister needs this
        // lock for writing and so cannot take the found trigger off the list in between.
        rwsem_read_guard guard(&triggers_list_lock);
        for (led_trigger& trig : list_entries<&led_trigger::next_trig>(&trigger_list)) {
            if (sysfs_name_eq(buf, trig.name) && trigger_relevant(led_cdev, &trig)) {
                {
                    rwsem_write_guard trigger_held(&led_cdev->trigger_lock);
                    led_trigger_set(led_cdev, &trig);
                }
                ret = ssize_t(count);
                break;
            }
        }
    }
unlock:
    mutex_unlock(&led_cdev->led_access);
    return ret;
}

// Builds the whole text on every call and copies out the part asked for. For a text of 20 bytes, a
// read of 10 at position 16 returns 4 bytes, and one at position 20 returns 0, the end of the
// file.
ssize_t led_trigger_read(file*, kobject* kobj, bin_attribute*, char* buf, loff_t pos, size_t count)
{
    device* dev = kobj_to_dev(kobj);
    auto* led_cdev = static_cast<led_classdev*>(dev_get_drvdata(dev));
    // Both locks are held over the two formatting passes, so the list and the attached trigger
    // cannot change between measuring and writing.
    down_read(&triggers_list_lock);
    down_read(&led_cdev->trigger_lock);
    int len = led_trigger_format(nullptr, 0, led_cdev);
    // The extra byte is for the terminating null; without it the final newline would be cut off.
    auto* data = static_cast<char*>(kmalloc(size_t(len) + 1, GFP_KERNEL));
    if (!data) {
        up_read(&led_cdev->trigger_lock);
        up_read(&triggers_list_lock);
        return -ENOMEM;
    }
    len = led_trigger_format(data, size_t(len) + 1, led_cdev);
    up_read(&led_cdev->trigger_lock);
    up_read(&triggers_list_lock);
    ssize_t ret = 0;
    if (pos < len) {
        size_t n = size_t(len - pos) < count ? size_t(len - pos) : count;
        memcpy(buf, data + pos, n);
        ret = ssize_t(n);
    }
    kfree(data);
    return ret;
}

// The caller holds trigger_lock for writing; a null trig only detaches. The old trigger is fully
// removed before the new one is tried, so after an error the LED has no trigger at all rather than
// the old one. The uevent is sent only when the change has succeeded.
int led_trigger_set(led_classdev* led_cdev, led_trigger* trig)
{
    if (!led_cdev->trigger && !trig)
        return 0;
    // Running out of memory here costs only the uevent; the change itself goes on with a null
    // event.
    char* event = kasprintf(GFP_KERNEL, "TRIGGER=%s", trig ? trig->name : "none");
    int ret = 0;

    if (led_cdev->trigger) {
        led_trigger* old = led_cdev->trigger;
        // The order matters. Once the LED is off the list and the readers are done, no trigger
        // event can queue new work for it, so cancelling the work and stopping the blink are
        // final. Only then does deactivate run, free to release what the trigger kept for this
        // LED.
        list_del_rcu(&led_cdev->trig_list);
        synchronize_rcu();
        cancel_work_sync(&led_cdev->set_brightness_work);
        led_stop_software_blink(led_cdev);
        if (old->groups)
            device_remove_groups(led_cdev->dev, old->groups);
        if (old->deactivate)
            old->deactivate(led_cdev);
        led_cdev->trigger = nullptr;
        led_cdev->trigger_data = nullptr;
        led_cdev->activated = false;
        led_cdev->flags &= ~LED_INIT_DEFAULT_TRIGGER;
        led_set_brightness(led_cdev, LED_OFF);
    }
    if (trig) {
        list_add_tail_rcu(&led_cdev->trig_list, &trig->led_cdevs);
        led_cdev->trigger = trig;
        // An activate that drives the trigger's LEDs reaches this one.
        synchronize_rcu();
        // A queued switch-off cannot land after the activation.
        flush_work(&led_cdev->set_brightness_work);
        // Without an activate hook the LED takes the level of the trigger's last event. If
        // led_trigger_event last sent 128, an LED attached afterwards goes to 128 at once.
        if (trig->activate)
            ret = trig->activate(led_cdev);
        else
            led_set_brightness(led_cdev, trig->brightness);
        if (ret)
            goto err_activate;
        if (trig->groups) {
            ret = device_add_groups(led_cdev->dev, trig->groups);
            if (ret) {
                dev_err(led_cdev->dev, "Failed to add trigger attributes\n");
                // Here activate has already succeeded and has to be undone. When activate itself
                // fails, the jump to err_activate skips deactivate.
                if (trig->deactivate)
                    trig->deactivate(led_cdev);
                goto err_activate;
            }
        }
    }

    if (event) {
        char* envp[] = {event, nullptr};
        // A failed uevent is only logged, and the new trigger stays in place.
        if (kobject_uevent_env(&led_cdev->dev->kobj, KOBJ_CHANGE, envp))
            dev_err(led_cdev->dev, "%s: Error sending uevent\n", __func__);
        kfree(event);
    }
    return 0;

err_activate:
    // The LED was put on the list before activation, so it is taken off and the readers are waited
    // for before its trigger fields are cleared.
    list_del_rcu(&led_cdev->trig_list);
    synchronize_rcu();
    led_cdev->trigger = nullptr;
    led_cdev->trigger_data = nullptr;
    led_set_brightness(led_cdev, LED_OFF);
    kfree(event);
    return ret;
}

// Takes trigger_lock itself, so the caller must not hold it.
void led_trigger_remove(led_classdev* led_cdev)
{
    rwsem_write_guard guard(&led_cdev->trigger_lock);
    led_trigger_set(led_cdev, nullptr);
}

// Covers an LED that arrives after its trigger. If no trigger of that name is registered nothing
// happens, and led_trigger_register attaches the LED when one appears.
void led_trigger_set_default(led_classdev* led_cdev)
{
    if (!led_cdev->default_trigger)
        return;
    rwsem_read_guard guard(&triggers_list_lock);
    rwsem_write_guard trigger_held(&led_cdev->trigger_lock);
    for (led_trigger& trig : list_entries<&led_trigger::next_trig>(&trigger_list)) {
        if (!strcmp(led_cdev->default_trigger, trig.name) && trigger_relevant(led_cdev, &trig)) {
            led_cdev->flags |= LED_INIT_DEFAULT_TRIGGER;
            led_trigger_set(led_cdev, &trig);
            break;
        }
    }
}

// The same name may be registered twice only if both triggers have a type and the types differ. An
// untyped trigger suits every LED, so it clashes with any other of its name and the later one gets
// -EEXIST.
int led_trigger_register(led_trigger* trig)
{
    INIT_LIST_HEAD(&trig->led_cdevs);
    down_write(&triggers_list_lock);
    for (led_trigger& t : list_entries<&led_trigger::next_trig>(&trigger_list)) {
        if (!strcmp(t.name, trig->name) &&
            (trig->trigger_type == t.trigger_type || !trig->trigger_type || !t.trigger_type)) {
            up_write(&triggers_list_lock);
            return -EEXIST;
        }
    }
    list_add_tail(&trig->next_trig, &trigger_list);
    up_write(&triggers_list_lock);

    // LEDs waiting for this trigger as their default get it now.
    rwsem_read_guard guard(&leds_list_lock);
    for (led_classdev& led_cdev : list_entries<&led_classdev::node>(&leds_list)) {
        rwsem_write_guard trigger_held(&led_cdev.trigger_lock);
        // An LED that already has a trigger is left alone, including one that found this trigger
        // through led_trigger_set_default after the list lock was released.
        if (!led_cdev.trigger && led_cdev.default_trigger && !strcmp(led_cdev.default_trigger, trig->name) &&
            trigger_relevant(&led_cdev, trig)) {
            // Set before the attachment, so the activate hook can see that the trigger is being
            // attached as the default.
            led_cdev.flags |= LED_INIT_DEFAULT_TRIGGER;
            led_trigger_set(&led_cdev, trig);
        }
    }
    return 0;
}

void led_trigger_unregister(led_trigger* trig)
{
    // Never registered (a zeroed link) or unregistered already.
    if (!trig->next_trig.next || list_empty(&trig->next_trig))
        return;
    {
        rwsem_write_guard guard(&triggers_list_lock);
        // Off the list first, so no LED can newly choose the trigger while it is being detached
        // from the others below. The link then points to itself, which is how a second call
        // notices that there is nothing to do.
        list_del_init(&trig->next_trig);
    }

    rwsem_read_guard guard(&leds_list_lock);
    for (led_classdev& led_cdev : list_entries<&led_classdev::node>(&leds_list)) {
        rwsem_write_guard trigger_held(&led_cdev.trigger_lock);
        if (led_cdev.trigger == trig)
            led_trigger_set(&led_cdev, nullptr);
    }
}

namespace {

void devm_led_trigger_release(device*, void* res) { led_trigger_unregister(*static_cast<led_trigger**>(res)); }

}  // namespace

// The release record is allocated before registering, so running out of memory leaves nothing to
// undo.
int devm_led_trigger_register(device* dev, led_trigger* trig)
{
    auto** dr = static_cast<led_trigger**>(devres_alloc(devm_led_trigger_release, sizeof(led_trigger*), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    *dr = trig;
    int rc = led_trigger_register(trig);
    if (rc)
        devres_free(dr);
    else
        devres_add(dev, dr);
    return rc;
}

// A null trigger is accepted, so the pointer that led_trigger_register_simple leaves after a
// failure can be passed on. The level is stored before the walk for LEDs that attach later.
void led_trigger_event(led_trigger* trig, unsigned int brightness)
{
    if (!trig)
        return;
    trig->brightness = brightness;
    rcu_read_guard rcu;
    led_classdev* led_cdev;
    list_for_each_entry_rcu(led_cdev, &trig->led_cdevs, trig_list)
        led_set_brightness(led_cdev, brightness);
}

void led_trigger_blink(led_trigger* trig, unsigned long delay_on, unsigned long delay_off)
{
    if (!trig)
        return;
    // Sleeping is not allowed inside an RCU read section, so the walk uses the variant that hands
    // a sleeping hardware blink to the worker.
    rcu_read_guard rcu;
    led_classdev* led_cdev;
    list_for_each_entry_rcu(led_cdev, &trig->led_cdevs, trig_list)
        led_blink_set_nosleep(led_cdev, delay_on, delay_off);
}

void led_trigger_blink_oneshot(led_trigger* trig, unsigned long delay_on, unsigned long delay_off, int invert)
{
    if (!trig)
        return;
    rcu_read_guard rcu;
    led_classdev* led_cdev;
    // The LEDs share one pair of delays by pointer. Given 0 and 0, the first LED that starts
    // blinking turns them into 500 and 500, and the following ones receive those.
    list_for_each_entry_rcu(led_cdev, &trig->led_cdevs, trig_list)
        led_blink_set_oneshot(led_cdev, &delay_on, &delay_off, invert);
}

// Keeps the name pointer without copying the text, so the string must outlive the trigger. The
// zeroed trigger has no type and no hooks, so it suits every LED and simply passes on the levels
// it is sent. *tp is null after a failure.
void led_trigger_register_simple(const char* name, led_trigger** tp)
{
    auto* trig = static_cast<led_trigger*>(kzalloc(sizeof(led_trigger), GFP_KERNEL));
    if (trig) {
        trig->name = name;
        int err = led_trigger_register(trig);
        if (err < 0) {
            kfree(trig);
            trig = nullptr;
            pr_warn("LED trigger %s failed to register (%d)\n", name, err);
        }
    } else {
        pr_warn("LED trigger %s failed to register (no memory)\n", name);
    }
    *tp = trig;
}

// The LEDs are detached before the memory is freed. Null is accepted and does nothing.
void led_trigger_unregister_simple(led_trigger* trig)
{
    if (trig)
        led_trigger_unregister(trig);
    kfree(trig);
}

EXPORT_SYMBOL_GPL(led_trigger_set);
EXPORT_SYMBOL_GPL(led_trigger_remove);
EXPORT_SYMBOL_GPL(led_trigger_set_default);
EXPORT_SYMBOL_GPL(led_trigger_register);
EXPORT_SYMBOL_GPL(led_trigger_unregister);
EXPORT_SYMBOL_GPL(devm_led_trigger_register);
EXPORT_SYMBOL_GPL(led_trigger_event);
EXPORT_SYMBOL_GPL(led_trigger_blink);
EXPORT_SYMBOL_GPL(led_trigger_blink_oneshot);
EXPORT_SYMBOL_GPL(led_trigger_register_simple);
EXPORT_SYMBOL_GPL(led_trigger_unregister_simple);

}  // namespace orvek
