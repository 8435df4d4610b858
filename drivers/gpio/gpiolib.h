// The GPIO library's own records: the registered controller (gpio_device),
// the per-line descriptor (gpio_desc) with its flag bits, the array fast
// path, and the calls the library's files make of each other.
//
// Locking: gpio_lock (taken with local interrupts off) guards the device
// list and each line's DESC_REQUESTED bit and label during request and
// free. Flag bits change only with atomic bit operations and are read
// without a lock. Each device's `sem` is written by chip removal and read by
// every character-device operation.
#pragma once

#include <orvek/bitops.h>
#include <orvek/err.h>
#include <orvek/cdev.h>
#include <orvek/device.h>
#include <orvek/gpio_driver.h>
#include <orvek/list.h>
#include <orvek/notifier.h>
#include <orvek/rwsem.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

namespace orvek {

// The room of a GPIO property name built from a consumer name and a suffix.
constexpr size_t GPIO_PROP_NAME_MAX = 32;

struct device_node;
struct software_node;

// One registered controller. Owned by the registry and freed by the
// release operation of `dev` once set up (gpiochip_setup_dev).
struct gpio_device {
    device dev;  // bus "gpio", named "gpiochip%d" after id
    cdev chrdev;
    int id;
    device* mockdev;  // the sysfs class device, once registered (sysfs mutex)
    module* owner;
    gpio_chip* chip;  // null once the provider is removed; cleared under sem, written
    gpio_desc* descs;
    int base;
    u16 ngpio;
    const char* label;
    void* data;
    list_head list;  // in gpio_devices, by ascending base (gpio_lock)
    blocking_notifier_head line_state_notifier;  // change, descriptor
    blocking_notifier_head device_notifier;      // called once at unregistration
    // Held for reading by the character device's calls and for writing by
    // the provider's removal, which clears chip and data under it.
    rw_semaphore sem;
};

// One line; its offset is its index in gdev->descs.
struct gpio_desc {
    gpio_device* gdev;
    unsigned long flags;  // DESC_* bit numbers, atomic bit operations only
    const char* label;    // the consumer's (kstrdup_const), null when free
    const char* name;     // the line's own name, or null
};

// Bit numbers of gpio_desc::flags.
enum gpio_desc_flag : unsigned {
    DESC_REQUESTED = 0,
    DESC_IS_OUT = 1,
    DESC_EXPORTED = 2,
    DESC_SYSFS = 3,
    DESC_ACTIVE_LOW = 6,
    DESC_OPEN_DRAIN = 7,
    DESC_OPEN_SOURCE = 8,
    DESC_USED_AS_IRQ = 9,
    DESC_IRQ_ENABLED = 10,
    DESC_HOGGED = 11,
    DESC_TRANSITORY = 12,
    DESC_PULL_UP = 13,
    DESC_PULL_DOWN = 14,
    DESC_BIAS_DISABLED = 15,
    DESC_EDGE_RISING = 16,
    DESC_EDGE_FALLING = 17,
    DESC_CLOCK_REALTIME = 18,
    DESC_CLOCK_HARDWARE = 19,
};

// Changes announced on a device's line_state_notifier.
enum gpio_line_change : unsigned long {
    GPIO_LINE_CHANGED_REQUESTED = 1,
    GPIO_LINE_CHANGED_RELEASED = 2,
    GPIO_LINE_CHANGED_CONFIG = 3,
};

// The fast path of an array that came from one chip in one piece, stored
// right behind the list's descriptor pointers. The three bitmaps (over
// array indexes) share the allocation, each of mask_words words.
struct gpio_array_info {
    gpio_desc** desc;
    u32 size;
    gpio_chip* chip;
    unsigned long* get_mask;
    unsigned long* set_mask;
    unsigned long* invert_mask;
    unsigned long bits[];
};

// The global lock, device list, device numbers and bus.
extern spinlock_t gpio_lock;
extern list_head gpio_devices;
extern bool gpiolib_initialized;
extern dev_t gpio_devt;
extern const bus_type gpio_bus_type;
constexpr unsigned GPIO_DEV_MAX = 256;

inline unsigned gpio_chip_hwgpio(const gpio_desc* desc) { return unsigned(desc - desc->gdev->descs); }
inline bool desc_test(const gpio_desc* desc, gpio_desc_flag f) { return test_bit(f, &desc->flags); }
inline void desc_set(gpio_desc* desc, gpio_desc_flag f) { set_bit(f, &desc->flags); }
inline void desc_clear(gpio_desc* desc, gpio_desc_flag f) { clear_bit(f, &desc->flags); }
inline void desc_assign(gpio_desc* desc, gpio_desc_flag f, bool on)
{
    if (on)
        set_bit(f, &desc->flags);
    else
        clear_bit(f, &desc->flags);
}
inline void gpio_assign_bit(unsigned long nr, unsigned long* map, bool on)
{
    if (on)
        __set_bit(nr, map);
    else
        __clear_bit(nr, map);
}
inline gpio_device* to_gpio_device(device* dev) { return container_of(dev, gpio_device, dev); }

// ---- Registry and line operations (gpiolib.cpp, gpiolib-line.cpp) ----
// Messages about one line: "gpio-<number> (<label or ?>): " and the text.
void gpiod_printk(const char* level, const gpio_desc* desc, const char* fmt, ...) __printf(3, 4);
// Messages about a chip: "(<label>): " and the text on its device.
void chip_printk(const char* level, const gpio_chip* gc, const char* fmt, ...) __printf(3, 4);
// The consumer calls' first check: 1 usable, otherwise the value to return
// (0 for a null descriptor or a removed provider, the error otherwise).
int gpiod_validate(const gpio_desc* desc, const char* func);
// The request and free steps without module or device references.
int gpiod_request_commit(gpio_desc* desc, const char* label);
bool gpiod_free_commit(gpio_desc* desc);
// Calls the device's line_state_notifier with the change.
void gpiod_line_state_notify(gpio_desc* desc, unsigned long change);
int gpiod_configure_flags(gpio_desc* desc, const char* con_id, u32 lflags, gpiod_request_flags dflags);
// The open-drain and open-source emulation of a logical set: the released
// state is the line as an input.
void gpio_set_open_drain_value_commit(gpio_desc* desc, bool value);
void gpio_set_open_source_value_commit(gpio_desc* desc, bool value);
int gpiod_get_array_value_complex(bool raw, bool can_sleep, unsigned int array_size, gpio_desc** desc_array,
                                  gpio_array_info* array_info, unsigned long* value_bitmap);
int gpiod_set_array_value_complex(bool raw, bool can_sleep, unsigned int array_size, gpio_desc** desc_array,
                                  gpio_array_info* array_info, unsigned long* value_bitmap);
// The same line as found by a label match (first registered chip first).
gpio_device* gpio_device_find_by_label(const char* label);
// Frees every hogged line of the chip.
void gpiochip_free_hogs(gpio_chip* gc);
// Applies the machine hogs of the chip's label (registration).
void machine_gpiochip_add(gpio_chip* gc);
const char* gpiod_get_label(gpio_desc* desc);

// ---- Device tree (gpiolib-of.cpp) ----
gpio_desc* of_find_gpio(device_node* np, const char* con_id, unsigned int idx, u32* lookupflags);
int of_gpio_get_count(device* dev, const char* con_id);
int of_gpiochip_add(gpio_chip* gc);
void of_gpiochip_remove(gpio_chip* gc);
// The specifier's line with its raw flag cell (no quirks when flags is null).
gpio_desc* of_get_named_gpiod_flags(const device_node* np, const char* propname, int index, u32* flags);
int of_gpio_named_count(const device_node* np, const char* propname);

// ---- Software nodes (gpiolib-swnode.cpp) ----
gpio_desc* swnode_find_gpio(fwnode_handle* fwnode, const char* con_id, unsigned int idx, u32* flags);
int swnode_gpio_count(const fwnode_handle* fwnode, const char* con_id);

// ---- Character device (gpiolib-cdev.cpp) ----
int gpiolib_cdev_register(gpio_device* gdev, dev_t devt);
void gpiolib_cdev_unregister(gpio_device* gdev);

// ---- Sysfs (gpiolib-sysfs.cpp) ----
int gpiochip_sysfs_register(gpio_device* gdev);
void gpiochip_sysfs_unregister(gpio_device* gdev);

// ---- Interrupt glue (gpiolib-irqchip.cpp) ----
int gpiochip_add_irqchip(gpio_chip* gc, void* lock_key, void* request_key);
void gpiochip_irqchip_remove(gpio_chip* gc);
int gpiochip_irqchip_init_hw(gpio_chip* gc);
int gpiochip_irqchip_init_valid_mask(gpio_chip* gc);
void gpiochip_irqchip_free_valid_mask(gpio_chip* gc);

// Whether a lookup found no GPIO (as opposed to failing).
inline bool gpiod_not_found(const gpio_desc* desc) { return IS_ERR(desc) && PTR_ERR(desc) == -ENOENT; }

}  // namespace orvek
