// LEDs: the LED core (brightness, deferred setting, software and one-shot
// blinking, names from firmware), the class "leds" with its sysfs files and
// look-ups, and triggers that drive attached LEDs.
#pragma once

#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/rwsem.h>
#include <orvek/timer.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct attribute_group;
struct device;
struct device_node;
struct fwnode_handle;
struct kernfs_node;
struct led_trigger;

enum led_brightness : unsigned int { LED_OFF = 0, LED_ON = 1, LED_HALF = 127, LED_FULL = 255 };

// Names are at most this long, the terminating zero included.
constexpr size_t LED_MAX_NAME_SIZE = 64;

// Colour identifiers index led_colors.
enum : unsigned int {
    LED_COLOR_ID_WHITE,
    LED_COLOR_ID_RED,
    LED_COLOR_ID_GREEN,
    LED_COLOR_ID_BLUE,
    LED_COLOR_ID_AMBER,
    LED_COLOR_ID_VIOLET,
    LED_COLOR_ID_YELLOW,
    LED_COLOR_ID_IR,
    LED_COLOR_ID_MULTI,
    LED_COLOR_ID_RGB,
    LED_COLOR_ID_PURPLE,
    LED_COLOR_ID_ORANGE,
    LED_COLOR_ID_PINK,
    LED_COLOR_ID_CYAN,
    LED_COLOR_ID_LIME,
    LED_COLOR_ID_MAX,
};
ORVEK_C_BEGIN
extern const char* const led_colors[LED_COLOR_ID_MAX];
ORVEK_C_END

// Bits of led_classdev::flags.
constexpr u32 LED_SUSPENDED = 1u << 0;
constexpr u32 LED_UNREGISTERING = 1u << 1;
constexpr u32 LED_SYSFS_DISABLE = 1u << 17;
constexpr u32 LED_HW_PLUGGABLE = 1u << 19;
constexpr u32 LED_BRIGHT_HW_CHANGED = 1u << 21;
constexpr u32 LED_RETAIN_AT_SHUTDOWN = 1u << 22;
constexpr u32 LED_INIT_DEFAULT_TRIGGER = 1u << 23;

// Bit numbers of led_classdev::work_flags.
constexpr unsigned LED_BLINK_SW = 0;
constexpr unsigned LED_BLINK_ONESHOT = 1;
constexpr unsigned LED_BLINK_ONESHOT_STOP = 2;
constexpr unsigned LED_BLINK_INVERT = 3;
constexpr unsigned LED_BLINK_BRIGHTNESS_CHANGE = 4;
constexpr unsigned LED_BLINK_DISABLE = 5;
constexpr unsigned LED_SET_BRIGHTNESS_OFF = 6;
constexpr unsigned LED_SET_BRIGHTNESS = 7;
constexpr unsigned LED_SET_BLINK = 8;

struct led_classdev {
    const char* name;
    unsigned int brightness;
    unsigned int max_brightness;
    unsigned int color;
    u32 flags;
    unsigned long work_flags;
    // Must not sleep.
    void (*brightness_set)(led_classdev* led_cdev, led_brightness brightness);
    // May sleep.
    int (*brightness_set_blocking)(led_classdev* led_cdev, led_brightness brightness);
    int (*brightness_get)(led_classdev* led_cdev);
    // May change the two times to what the hardware can do.
    int (*blink_set)(led_classdev* led_cdev, unsigned long* delay_on, unsigned long* delay_off);
    int (*pattern_set)(led_classdev* led_cdev, const void* pattern, u32 len, int repeat);
    int (*pattern_clear)(led_classdev* led_cdev);
    device* dev;  // the class device
    const attribute_group** groups;
    list_head node;  // in leds_list
    const char* default_trigger;
    unsigned long blink_delay_on;
    unsigned long blink_delay_off;
    timer blink_timer;
    int blink_brightness;
    int new_blink_brightness;
    void (*flash_resume)(led_classdev* led_cdev);
    work_struct set_brightness_work;
    int delayed_set_value;
    unsigned long delayed_delay_on;
    unsigned long delayed_delay_off;
    rwsem trigger_lock;    // written to set or remove the trigger; read by the trigger attribute
    led_trigger* trigger;  // under trigger_lock
    list_head trig_list;   // in the trigger's list: changed under trigger_lock, walked under RCU
    void* trigger_data;    // under trigger_lock
    bool activated;        // under trigger_lock
    const void* trigger_type;
    const char* hw_control_trigger;
    int (*hw_control_is_supported)(led_classdev* led_cdev, unsigned long flags);
    int (*hw_control_set)(led_classdev* led_cdev, unsigned long flags);
    int (*hw_control_get)(led_classdev* led_cdev, unsigned long* flags);
    device* (*hw_control_get_device)(led_classdev* led_cdev);
    int brightness_hw_changed;
    kernfs_node* brightness_hw_changed_kn;
    mutex led_access;  // serialises the brightness attributes against each other and the registration
};

struct led_init_data {
    fwnode_handle* fwnode;
    const char* default_label;
    const char* devicename;
    bool devname_mandatory;
};

struct led_trigger {
    const char* name;
    int (*activate)(led_classdev* led_cdev);
    void (*deactivate)(led_classdev* led_cdev);
    unsigned int brightness;
    const void* trigger_type;
    list_head led_cdevs;  // attached LEDs, walked under RCU
    list_head next_trig;  // in the trigger list; empty when not registered
    const attribute_group** groups;
};

// A look-up entry of platform code: the LED of class-device name provider
// serves the consumer device dev_id under connection id con_id.
struct led_lookup_data {
    list_head list;
    const char* provider;
    const char* dev_id;
    const char* con_id;
};

// Default states of "default-state".
enum led_default_state { LEDS_DEFSTATE_OFF = 0, LEDS_DEFSTATE_ON = 1, LEDS_DEFSTATE_KEEP = 2 };

inline void* led_get_trigger_data(led_classdev* led_cdev) { return led_cdev->trigger_data; }
inline void led_set_trigger_data(led_classdev* led_cdev, void* data) { led_cdev->trigger_data = data; }

ORVEK_C_BEGIN
// Brightness (led-core).
void led_set_brightness(led_classdev* led_cdev, unsigned int brightness);
void led_set_brightness_nosleep(led_classdev* led_cdev, unsigned int value);
void led_set_brightness_nopm(led_classdev* led_cdev, unsigned int value);
int led_set_brightness_sync(led_classdev* led_cdev, unsigned int value);
int led_update_brightness(led_classdev* led_cdev);
void led_sysfs_disable(led_classdev* led_cdev);
void led_sysfs_enable(led_classdev* led_cdev);
// Blinking.
void led_blink_set(led_classdev* led_cdev, unsigned long* delay_on, unsigned long* delay_off);
void led_blink_set_nosleep(led_classdev* led_cdev, unsigned long delay_on, unsigned long delay_off);
void led_blink_set_oneshot(led_classdev* led_cdev, unsigned long* delay_on, unsigned long* delay_off, int invert);
void led_stop_software_blink(led_classdev* led_cdev);
// Set-up and names.
void led_init_core(led_classdev* led_cdev);
int led_compose_name(device* parent, const led_init_data* init_data, char* led_classdev_name);
led_default_state led_init_default_state_get(fwnode_handle* fwnode);
// The "led-pattern" values of the LED's node (the caller frees them), or
// null.
u32* led_get_default_pattern(led_classdev* led_cdev, unsigned int* size);

// The class (led-class).
int led_classdev_register_ext(device* parent, led_classdev* led_cdev, const led_init_data* init_data);
inline int led_classdev_register(device* parent, led_classdev* led_cdev)
{
    return led_classdev_register_ext(parent, led_cdev, nullptr);
}
void led_classdev_unregister(led_classdev* led_cdev);
int devm_led_classdev_register_ext(device* parent, led_classdev* led_cdev, const led_init_data* init_data);
void devm_led_classdev_unregister(device* parent, led_classdev* led_cdev);
void led_classdev_notify_brightness_hw_changed(led_classdev* led_cdev, unsigned int brightness);
void led_classdev_suspend(led_classdev* led_cdev);
void led_classdev_resume(led_classdev* led_cdev);
// Consumers: a reference on the LED (and its parent driver's module), or an
// error pointer: -ENOENT without an entry, -EPROBE_DEFER while the LED is
// missing, -ENODEV when its module is going.
void led_add_lookup(led_lookup_data* led_lookup);
void led_remove_lookup(led_lookup_data* led_lookup);
led_classdev* led_get(device* dev, const char* con_id);
led_classdev* of_led_get(device_node* np, int index);
void led_put(led_classdev* led_cdev);
led_classdev* devm_led_get(device* dev, const char* con_id);
led_classdev* devm_of_led_get(device* dev, int index);
// As devm_of_led_get, with null for a node without that "leds" entry.
led_classdev* devm_of_led_get_optional(device* dev, int index);
// The registered LED whose class device has that name, or null.
led_classdev* led_classdev_find(const char* name);

// Triggers (led-triggers).
int led_trigger_register(led_trigger* trigger);
void led_trigger_unregister(led_trigger* trigger);
int devm_led_trigger_register(device* dev, led_trigger* trigger);
void led_trigger_register_simple(const char* name, led_trigger** trigger);
void led_trigger_unregister_simple(led_trigger* trigger);
int led_trigger_set(led_classdev* led_cdev, led_trigger* trigger);
void led_trigger_remove(led_classdev* led_cdev);
void led_trigger_set_default(led_classdev* led_cdev);
void led_trigger_event(led_trigger* trigger, unsigned int brightness);
void led_trigger_blink(led_trigger* trigger, unsigned long delay_on, unsigned long delay_off);
void led_trigger_blink_oneshot(led_trigger* trigger, unsigned long delay_on, unsigned long delay_off, int invert);
ORVEK_C_END

// The LED class device of a device's driver data.
inline led_classdev* dev_to_led_cdev(device* dev) { return static_cast<led_classdev*>(dev_get_drvdata(dev)); }

}  // namespace orvek
