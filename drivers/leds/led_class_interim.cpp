// TODO(interim): LED class devices without sysfs or triggers, until the LED
// class exists: registration keeps the device, its name and hooks on a list.
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/leds.h>
#include <orvek/mutex.h>
#include <orvek/property.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Keeps registered LEDs on a list guarded by one mutex and finds them by the name worked out at
// registration. The list links the caller's own led_classdev, so that must stay in place until it
// is unregistered. The devm variants tie this to the parent device through a devres record holding
// the LED's pointer.
DEFINE_MUTEX(leds_lock);
LIST_HEAD(leds_list);

void devm_led_release(device*, void* res) { led_classdev_unregister(*static_cast<led_classdev**>(res)); }

int devm_led_match(device*, void* res, void* data) { return *static_cast<led_classdev**>(res) == data; }

}  // namespace

int led_classdev_register_ext(device* parent, led_classdev* led_cdev, const led_init_data* init_data)
{
    const char* node_name = init_data && init_data->fwnode ? fwnode_get_name(init_data->fwnode) : nullptr;
    // A mandatory device name "ctl0" and the node name "led-1" give "ctl0:led-1"; default_label is
    // used only when there is no node name.
    if (init_data && init_data->devname_mandatory) {
        if (!init_data->devicename)
            return -EINVAL;
        snprintf(led_cdev->registered_name, sizeof led_cdev->registered_name, "%s:%s", init_data->devicename,
                 node_name ? node_name : (init_data->default_label ? init_data->default_label : ""));
    } else {
        strscpy(led_cdev->registered_name, led_cdev->name ? led_cdev->name : (node_name ? node_name : ""),
                sizeof led_cdev->registered_name);
    }
    led_cdev->dev = parent;
    mutex_guard g(&leds_lock);
    list_add_tail(&led_cdev->node, &leds_list);
    return 0;
}

void led_classdev_unregister(led_classdev* led_cdev)
{
    mutex_guard g(&leds_lock);
    list_del_init(&led_cdev->node);
    led_cdev->dev = nullptr;
}

int devm_led_classdev_register_ext(device* parent, led_classdev* led_cdev, const led_init_data* init_data)
{
    // Allocated first, so a failure here leaves nothing registered.
    auto** dr = static_cast<led_classdev**>(devres_alloc(devm_led_release, sizeof(led_classdev*), GFP_KERNEL));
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

void devm_led_classdev_unregister(device* parent, led_classdev* led_cdev)
{
    // Runs the release function, which unregisters the LED, and drops the record so that it does
    // not run again with the parent.
    devres_release(parent, devm_led_release, devm_led_match, led_cdev);
}

// Duplicate names are not refused, and the earliest registered one is found. The lock is released
// on return, so the caller must keep the LED registered while using it.
led_classdev* led_classdev_find(const char* name)
{
    mutex_guard g(&leds_lock);
    led_classdev* l;
    list_for_each_entry(l, &leds_list, node)
        if (!strcmp(l->registered_name, name))
            return l;
    return nullptr;
}

}  // namespace orvek
