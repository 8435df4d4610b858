// The class "leds": registration of LED class devices with their names,
// firmware properties and collisions, the "brightness", "max_brightness",
// "brightness_hw_changed" and "trigger" files, suspend and resume, and
// look-ups by name, by consumer and by device-tree phandle.
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/kernfs.h>
#include <orvek/kstrtox.h>
#include <orvek/leds.h>
#include <orvek/module.h>
#include <orvek/slab.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>
#include <orvek/workqueue.h>

#include "leds.h"

namespace orvek {

// Registers LEDs as devices of one class and hands out references to them. Registration settles a
// unique name, creates the device while holding the LED's led_access, fills in its run-time state,
// links it on leds_list and finally applies the default trigger; unregistration stops trigger,
// blinking and pending work before the device goes. Consumers find an LED through a lookup table
// or a phandle, and both ways end in led_module_get, whose references led_put returns.
// leds_list_lock guards the list of LEDs, and leds_lookup_lock the separate table of lookups.
DECLARE_RWSEM(leds_list_lock);
LIST_HEAD(leds_list);

namespace {

// led_update_brightness runs first, so the value reported is the one it leaves in the LED.
// led_access keeps a concurrent brightness_store from interleaving.
ssize_t brightness_show(device* dev, device_attribute*, char* buf)
{
    led_classdev* led_cdev = dev_to_led_cdev(dev);
    mutex_lock(&led_cdev->led_access);
    led_update_brightness(led_cdev);
    unsigned int brightness = led_cdev->brightness;
    mutex_unlock(&led_cdev->led_access);
    return sysfs_emit(buf, "%u\n", brightness);
}

ssize_t brightness_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    led_classdev* led_cdev = dev_to_led_cdev(dev);
    mutex_guard guard(&led_cdev->led_access);
    ssize_t ret;
    unsigned long state;
    // While sysfs control is disabled, a write is refused with -EBUSY before its text is even
    // parsed.
    if (led_cdev->flags & LED_SYSFS_DISABLE) {
        ret = -EBUSY;
    } else if ((ret = kstrtoul(buf, 10, &state)) == 0) {
        // Writing 0 also detaches the trigger, so that it does not light the LED again; other
        // values leave the trigger in place.
        if (state == LED_OFF)
            led_trigger_remove(led_cdev);
        led_set_brightness(led_cdev, unsigned(state));
        // Setting the brightness may only queue work. Waiting for it here means the work has run
        // by the time the write returns.
        flush_work(&led_cdev->set_brightness_work);
        ret = ssize_t(size);
    }
    return ret;
}

ssize_t max_brightness_show(device* dev, device_attribute*, char* buf)
{
    led_classdev* led_cdev = dev_to_led_cdev(dev);
    mutex_lock(&led_cdev->led_access);
    unsigned int max_brightness = led_cdev->max_brightness;
    mutex_unlock(&led_cdev->led_access);
    return sysfs_emit(buf, "%u\n", max_brightness);
}

ssize_t brightness_hw_changed_show(device* dev, device_attribute*, char* buf)
{
    led_classdev* led_cdev = dev_to_led_cdev(dev);
    // -1 means that no hardware change has been reported since registration, which is different
    // from a reported brightness of 0.
    if (led_cdev->brightness_hw_changed == -1)
        return -ENODATA;
    return sysfs_emit(buf, "%u\n", unsigned(led_cdev->brightness_hw_changed));
}

device_attribute dev_attr_brightness = {{"brightness", 0644}, brightness_show, brightness_store};
device_attribute dev_attr_max_brightness = {{"max_brightness", 0444}, max_brightness_show, nullptr};
device_attribute dev_attr_brightness_hw_changed = {{"brightness_hw_changed", 0444}, brightness_hw_changed_show,
                                                   nullptr};

attribute* led_class_attrs[] = {&dev_attr_brightness.attr, &dev_attr_max_brightness.attr, nullptr};
const attribute_group led_group = {.attrs = led_class_attrs};

bin_attribute bin_attr_trigger = {{"trigger", 0644}, 0, nullptr, nullptr, led_trigger_read, led_trigger_write,
                                  nullptr};
bin_attribute* led_trigger_bin_attrs[] = {&bin_attr_trigger, nullptr};
const attribute_group led_trigger_group = {.bin_attrs = led_trigger_bin_attrs};

// Default groups of the class, so LEDs get them without asking; files for a particular kind of LED
// come through led_cdev->groups instead.
const attribute_group* led_groups[] = {&led_group, &led_trigger_group, nullptr};

const device_class leds_class = {
    .name = "leds",
    .dev_groups = led_groups,
};

int led_add_brightness_hw_changed(led_classdev* led_cdev)
{
    device* dev = led_cdev->dev;
    int ret = sysfs_create_file(&dev->kobj, &dev_attr_brightness_hw_changed.attr);
    if (ret) {
        dev_err(dev, "Error creating brightness_hw_changed\n");
        return ret;
    }
    // Takes a reference on the file's node and keeps it, so that a later notification needs no
    // look-up by name. led_remove_brightness_hw_changed drops it.
    led_cdev->brightness_hw_changed_kn = kernfs_find_and_get_ns(dev->kobj.dir_node, "brightness_hw_changed", nullptr);
    if (!led_cdev->brightness_hw_changed_kn) {
        dev_err(dev, "Error getting brightness_hw_changed kn\n");
        // Undoes the file creation, so a failure leaves neither file nor node reference behind.
        sysfs_remove_file(&dev->kobj, &dev_attr_brightness_hw_changed.attr);
        return -ENXIO;
    }
    return 0;
}

void led_remove_brightness_hw_changed(led_classdev* led_cdev)
{
    kernfs_put(led_cdev->brightness_hw_changed_kn);
    // Cleared so that a late notification is caught by the WARN_ON check instead of using a
    // released node.
    led_cdev->brightness_hw_changed_kn = nullptr;
    sysfs_remove_file(&led_cdev->dev->kobj, &dev_attr_brightness_hw_changed.attr);
}

// The proposed name, or "<name>_<i>" for the lowest i that no LED has.
int led_classdev_next_name(const char* init_name, char* name, size_t len)
{
    unsigned int i = 0;
    int ret = 0;
    strscpy(name, init_name, len);
    device* dev;
    while ((ret < int(len)) && (dev = class_find_device(&leds_class, nullptr, name, device_match_name))) {
        // class_find_device returned a reference; only the existence of the device matters here,
        // so it is dropped at once.
        put_device(dev);
        // snprintf returns the length the full name would need, so a value of len or more means
        // truncation and ends the loop.
        ret = snprintf(name, len, "%s_%u", init_name, ++i);
    }
    if (ret >= int(len))
        return -ENOMEM;
    return int(i);
}

void devm_led_classdev_release(device*, void* res) { led_classdev_unregister(*static_cast<led_classdev**>(res)); }

// devres passes the address of the stored pointer in res and the LED being looked for in data.
int devm_led_classdev_match(device*, void* res, void* data)
{
    auto** p = static_cast<led_classdev**>(res);
    if (WARN_ON(!p || !*p))
        return 0;
    return *p == data;
}

int leds_init() { return class_register(&leds_class); }

void led_device_release(device* dev) { kfree(dev); }

// The class device, with the firmware node attached before it is added, so
// that what the node's kind links at addition is unlinked at removal.
device* led_device_create(device* parent, led_classdev* led_cdev, fwnode_handle* fwnode, const char* name)
{
    auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev)
        return ERR_PTR<device>(-ENOMEM);
    // From here on the device is reference counted: failures must go through put_device, which
    // ends in led_device_release, and not through a direct kfree.
    device_initialize(dev);
    dev->cls = &leds_class;
    dev->parent = parent;
    dev->groups = led_cdev->groups;
    dev->release = led_device_release;
    // Needed before device_add, since the sysfs handlers reach the LED through the driver data and
    // can run as soon as the files exist.
    dev_set_drvdata(dev, led_cdev);
    if (fwnode)
        device_set_node(dev, fwnode);
    int ret = dev_set_name(dev, "%s", name);
    if (!ret)
        ret = device_add(dev);
    if (ret) {
        put_device(dev);
        return ERR_PTR<device>(ret);
    }
    return dev;
}

DEFINE_MUTEX(leds_lookup_lock);
LIST_HEAD(leds_lookup_list);

// A reference on the LED of a found class device, or an error pointer.
led_classdev* led_module_get(device* led_dev)
{
    // The consumer names an LED that is not registered yet, so it is told to try probing again
    // later.
    if (!led_dev)
        return ERR_PTR<led_classdev>(-EPROBE_DEFER);
    auto* led_cdev = static_cast<led_classdev*>(dev_get_drvdata(led_dev));
    device* parent = led_cdev->dev->parent;
    if (parent && parent->driver && !try_module_get(parent->driver->owner)) {
        put_device(led_cdev->dev);
        return ERR_PTR<led_classdev>(-ENODEV);
    }
    return led_cdev;
}

void devm_led_release(device*, void* res) { led_put(*static_cast<led_classdev**>(res)); }

// Takes over the caller's LED reference: on success it is dropped when the resource is released,
// and on failure right here, so callers have nothing to clean up.
led_classdev* __devm_led_get(device* dev, led_classdev* led)
{
    auto** dr = static_cast<led_classdev**>(devres_alloc(devm_led_release, sizeof(led_classdev*), GFP_KERNEL));
    if (!dr) {
        led_put(led);
        return ERR_PTR<led_classdev>(-ENOMEM);
    }
    *dr = led;
    devres_add(dev, dr);
    return led;
}

}  // namespace

// The entry itself is linked, not a copy, so it must stay valid until led_remove_lookup.
void led_add_lookup(led_lookup_data* led_lookup)
{
    mutex_guard guard(&leds_lookup_lock);
    list_add_tail(&led_lookup->list, &leds_lookup_list);
}

void led_remove_lookup(led_lookup_data* led_lookup)
{
    mutex_guard guard(&leds_lookup_lock);
    list_del(&led_lookup->list);
}

// Maps the consumer's device name and con_id to a provider name, then finds the LED device of that
// name. No provider name gives -ENOENT; a provider that has not registered its LED gives
// -EPROBE_DEFER.
led_classdev* led_get(device* dev, const char* con_id)
{
    const char* provider_devname = nullptr;
    {
        mutex_guard guard(&leds_lookup_lock);
        for (led_lookup_data& lookup : list_entries<&led_lookup_data::list>(&leds_lookup_list)) {
            // The con_id must be absent on both sides or equal on both. An entry with a con_id
            // does not match a request without one, nor the other way round.
            if (!strcmp(lookup.dev_id, dev_name(dev)) &&
                ((!lookup.con_id && !con_id) || (lookup.con_id && con_id && !strcmp(lookup.con_id, con_id)))) {
                // Copied because the entry may be removed once the lock is released.
                provider_devname = kstrdup(lookup.provider, GFP_KERNEL);
                break;
            }
        }
    }
    if (!provider_devname)
        return ERR_PTR<led_classdev>(-ENOENT);
    device* led_dev = class_find_device(&leds_class, nullptr, provider_devname, device_match_name);
    kfree(provider_devname);
    return led_module_get(led_dev);
}

// The phandle route needs no lookup table: the LED is found by its device-tree node, which
// led_device_create attached through the firmware node.
led_classdev* of_led_get(device_node* np, int index)
{
    device_node* led_node = of_parse_phandle(np, "leds", index);
    if (!led_node)
        return ERR_PTR<led_classdev>(-ENOENT);
    device* led_dev = class_find_device(&leds_class, nullptr, led_node, device_match_of_node);
    of_node_put(led_node);
    return led_module_get(led_dev);
}

// Undoes led_module_get. The module is released first, because the parent is reached through
// led_cdev->dev, whose reference goes last.
void led_put(led_classdev* led_cdev)
{
    device* parent = led_cdev->dev->parent;
    if (parent && parent->driver)
        module_put(parent->driver->owner);
    put_device(led_cdev->dev);
}

led_classdev* devm_led_get(device* dev, const char* con_id)
{
    led_classdev* led = led_get(dev, con_id);
    if (IS_ERR(led))
        return led;
    return __devm_led_get(dev, led);
}

led_classdev* devm_of_led_get(device* dev, int index)
{
    if (!dev)
        return ERR_PTR<led_classdev>(-EINVAL);
    led_classdev* led = of_led_get(dev->of_node, index);
    if (IS_ERR(led))
        return led;
    return __devm_led_get(dev, led);
}

// Only -ENOENT, meaning no such phandle, becomes a null pointer. Other errors, -EPROBE_DEFER among
// them, still reach the caller and must be handled.
led_classdev* devm_of_led_get_optional(device* dev, int index)
{
    led_classdev* led = devm_of_led_get(dev, index);
    if (IS_ERR(led) && PTR_ERR(led) == -ENOENT)
        return nullptr;
    return led;
}

// The value is stored before the notification, so a reader woken by it sees the new brightness.
// Valid only for LEDs registered with LED_BRIGHT_HW_CHANGED, as others have no node.
void led_classdev_notify_brightness_hw_changed(led_classdev* led_cdev, unsigned int brightness)
{
    if (WARN_ON(!led_cdev->brightness_hw_changed_kn))
        return;
    led_cdev->brightness_hw_changed = int(brightness);
    kernfs_notify(led_cdev->brightness_hw_changed_kn);
}

void led_classdev_suspend(led_classdev* led_cdev)
{
    led_cdev->flags |= LED_SUSPENDED;
    led_set_brightness_nopm(led_cdev, 0);
    // Returns only after queued brightness work has run, so the switch to 0 is not left pending
    // across suspend.
    flush_work(&led_cdev->set_brightness_work);
}

void led_classdev_resume(led_classdev* led_cdev)
{
    // Restores from led_cdev->brightness, so that field has to keep its value while the LED is
    // suspended. LED_SUSPENDED is cleared last, after the flash hook.
    led_set_brightness_nopm(led_cdev, led_cdev->brightness);
    if (led_cdev->flash_resume)
        led_cdev->flash_resume(led_cdev);
    led_cdev->flags &= ~LED_SUSPENDED;
}

// With init_data the name is composed from it and led_cdev->name is ignored; without it
// led_cdev->name is used. Firmware properties are read before the device exists, so that it starts
// out with them.
int led_classdev_register_ext(device* parent, led_classdev* led_cdev, const led_init_data* init_data)
{
    char composed_name[LED_MAX_NAME_SIZE];
    char final_name[LED_MAX_NAME_SIZE];
    const char* proposed_name = composed_name;
    int ret;

    if (init_data) {
        if (init_data->devname_mandatory && !init_data->devicename) {
            dev_err(parent, "Mandatory device name is missing");
            return -EINVAL;
        }
        ret = led_compose_name(parent, init_data, composed_name);
        if (ret < 0)
            return ret;
        if (init_data->fwnode) {
            fwnode_property_read_string(init_data->fwnode, "orvek,default-trigger", &led_cdev->default_trigger);
            if (fwnode_property_present(init_data->fwnode, "retain-state-shutdown"))
                led_cdev->flags |= LED_RETAIN_AT_SHUTDOWN;
            fwnode_property_read_u32_array(init_data->fwnode, "max-brightness", &led_cdev->max_brightness, 1);
            if (fwnode_property_present(init_data->fwnode, "color"))
                fwnode_property_read_u32_array(init_data->fwnode, "color", &led_cdev->color, 1);
        }
    } else {
        proposed_name = led_cdev->name ? led_cdev->name : "";
    }

    // ret now holds the collision suffix. It stays untouched on the success path until the
    // renaming warning below, so nothing in between may overwrite it.
    ret = led_classdev_next_name(proposed_name, final_name, sizeof final_name);
    if (ret < 0)
        return ret;
    // An unknown colour only causes a warning; registration goes on.
    if (led_cdev->color >= LED_COLOR_ID_MAX)
        dev_warn(parent, "LED %s color identifier out of range\n", final_name);

    mutex_init(&led_cdev->led_access);
    // The files become visible as soon as the device is added. Holding led_access until the end
    // makes early brightness reads and writes wait for a finished LED.
    mutex_lock(&led_cdev->led_access);
    led_cdev->dev = led_device_create(parent, led_cdev, init_data ? init_data->fwnode : nullptr, final_name);
    if (IS_ERR(led_cdev->dev)) {
        mutex_unlock(&led_cdev->led_access);
        ret = int(PTR_ERR(led_cdev->dev));
        // Leaves null instead of an error pointer, so that other code can test dev simply.
        led_cdev->dev = nullptr;
        return ret;
    }

    if (ret)
        dev_warn(parent, "Led %s renamed to %s due to name collision\n", proposed_name, dev_name(led_cdev->dev));

    if (led_cdev->flags & LED_BRIGHT_HW_CHANGED) {
        ret = led_add_brightness_hw_changed(led_cdev);
        if (ret) {
            device_unregister(led_cdev->dev);
            led_cdev->dev = nullptr;
            mutex_unlock(&led_cdev->led_access);
            return ret;
        }
    }

    led_cdev->work_flags = 0;
    init_rwsem(&led_cdev->trigger_lock);
    INIT_LIST_HEAD(&led_cdev->trig_list);
    led_cdev->brightness_hw_changed = -1;
    // A driver that gives no maximum gets LED_FULL, so later scaling has a nonzero limit.
    if (!led_cdev->max_brightness)
        led_cdev->max_brightness = LED_FULL;

    led_update_brightness(led_cdev);
    led_init_core(led_cdev);

    {
        rwsem_write_guard guard(&leds_list_lock);
        list_add_tail(&led_cdev->node, &leds_list);
    }

    // Comes last, because a trigger may set the brightness at once and needs the core state
    // prepared above.
    led_trigger_set_default(led_cdev);
    mutex_unlock(&led_cdev->led_access);
    return 0;
}

void led_classdev_unregister(led_classdev* led_cdev)
{
    // A null dev means that device creation failed or the LED was already unregistered, so calling
    // this again does nothing.
    if (IS_ERR_OR_NULL(led_cdev->dev))
        return;
    {
        // The trigger goes first, so that it cannot change the brightness while the LED is being
        // shut down.
        rwsem_write_guard guard(&led_cdev->trigger_lock);
        if (led_cdev->trigger)
            led_trigger_set(led_cdev, nullptr);
    }

    led_cdev->flags |= LED_UNREGISTERING;
    led_stop_software_blink(led_cdev);
    // LEDs marked to retain their state, for instance through "retain-state-shutdown", are not
    // switched off here.
    if (!(led_cdev->flags & LED_RETAIN_AT_SHUTDOWN))
        led_set_brightness(led_cdev, LED_OFF);
    // The work uses the LED, so it must have finished before the device is taken down.
    flush_work(&led_cdev->set_brightness_work);

    if (led_cdev->flags & LED_BRIGHT_HW_CHANGED)
        led_remove_brightness_hw_changed(led_cdev);

    device_unregister(led_cdev->dev);
    led_cdev->dev = nullptr;

    {
        rwsem_write_guard guard(&leds_list_lock);
        list_del(&led_cdev->node);
    }
    led_cdev->flags &= ~LED_UNREGISTERING;
}

// The resource is allocated first, so its failure needs no unregistration, and is added only after
// success. When registration fails, devres_free discards it without running the release callback.
int devm_led_classdev_register_ext(device* parent, led_classdev* led_cdev, const led_init_data* init_data)
{
    auto** dr = static_cast<led_classdev**>(devres_alloc(devm_led_classdev_release, sizeof(led_classdev*), GFP_KERNEL));
    if (!dr)
        return -ENOMEM;
    int ret = led_classdev_register_ext(parent, led_cdev, init_data);
    if (ret) {
        devres_free(dr);
        return ret;
    }
    *dr = led_cdev;
    devres_add(parent, dr);
    return 0;
}

void devm_led_classdev_unregister(device* dev, led_classdev* led_cdev)
{
    WARN_ON(devres_release(dev, devm_led_classdev_release, devm_led_classdev_match, led_cdev));
}

// Compares the device name, which includes a collision suffix such as "_1", not led_cdev->name. No
// reference is taken, so the caller must make sure by other means that the LED stays registered.
led_classdev* led_classdev_find(const char* name)
{
    led_classdev* found = nullptr;
    rwsem_read_guard guard(&leds_list_lock);
    for (led_classdev& l : list_entries<&led_classdev::node>(&leds_list)) {
        if (!strcmp(dev_name(l.dev), name)) {
            found = &l;
            break;
        }
    }
    return found;
}

subsys_initcall(leds_init);

EXPORT_SYMBOL_GPL(led_classdev_notify_brightness_hw_changed);
EXPORT_SYMBOL_GPL(led_classdev_suspend);
EXPORT_SYMBOL_GPL(led_classdev_resume);
EXPORT_SYMBOL_GPL(led_classdev_register_ext);
EXPORT_SYMBOL_GPL(led_classdev_unregister);
EXPORT_SYMBOL_GPL(devm_led_classdev_register_ext);
EXPORT_SYMBOL_GPL(devm_led_classdev_unregister);
EXPORT_SYMBOL_GPL(led_add_lookup);
EXPORT_SYMBOL_GPL(led_remove_lookup);
EXPORT_SYMBOL_GPL(led_get);
EXPORT_SYMBOL_GPL(of_led_get);
EXPORT_SYMBOL_GPL(led_put);
EXPORT_SYMBOL_GPL(devm_led_get);
EXPORT_SYMBOL_GPL(devm_of_led_get);
EXPORT_SYMBOL_GPL(devm_of_led_get_optional);

}  // namespace orvek
