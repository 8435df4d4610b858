// LED class devices: an LED with its brightness, blink and hardware-control
// hooks, registered by the driver that owns it.
//
// TODO(interim): the least the PHY library's LEDs need until the LED class
// exists: a registered class device keeps its hooks and its name but has no
// sysfs directory and no triggers.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct fwnode_handle;

enum led_brightness { LED_OFF = 0, LED_ON = 1, LED_FULL = 255 };

struct led_classdev {
    const char* name;
    unsigned int brightness;
    unsigned int max_brightness;
    int (*brightness_set_blocking)(led_classdev* led_cdev, led_brightness brightness);
    int (*blink_set)(led_classdev* led_cdev, unsigned long* delay_on, unsigned long* delay_off);
    int (*hw_control_is_supported)(led_classdev* led_cdev, unsigned long flags);
    int (*hw_control_set)(led_classdev* led_cdev, unsigned long flags);
    int (*hw_control_get)(led_classdev* led_cdev, unsigned long* flags);
    device* (*hw_control_get_device)(led_classdev* led_cdev);
    const char* hw_control_trigger;
    device* dev;             // the parent while registered
    list_head node;          // on the list of registered LEDs
    char registered_name[64];
};

struct led_init_data {
    fwnode_handle* fwnode;
    const char* default_label;
    const char* devicename;
    bool devname_mandatory;
};

ORVEK_C_BEGIN
// Registers the LED under parent; its name is "<devicename>:<node name>"
// when the device name is mandatory. 0 or -EINVAL.
int led_classdev_register_ext(device* parent, led_classdev* led_cdev, const led_init_data* init_data);
void led_classdev_unregister(led_classdev* led_cdev);
// The same, unregistered when the parent's driver unbinds.
int devm_led_classdev_register_ext(device* parent, led_classdev* led_cdev, const led_init_data* init_data);
void devm_led_classdev_unregister(device* parent, led_classdev* led_cdev);
// The registered LED of that name, or null (for tests and look-ups).
led_classdev* led_classdev_find(const char* name);
ORVEK_C_END

}  // namespace orvek
