// The GPIO chip registry: registering and removing providers, the global
// number space, finding chips and lines, the "gpio" bus with its stub driver
// and the character-device region.
//
// The number space: every registered gpio_device owns [base, base + ngpio),
// and gpio_devices keeps them sorted by base and disjoint. A dynamic chip
// takes the first gap at or above GPIO_DYNAMIC_BASE that holds it, so the
// numbers of the static chips of old board code below it stay free. A
// device keeps its numbers after its chip is removed until its last
// reference goes, so a stale number never names a new chip's line.
#include "gpiolib.h"

#include <orvek/bitmap.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fwnode.h>
#include <orvek/gpio.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/module.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

// Guards changes to gpio_devices and the lookups by number, label and name. It is a spinlock taken
// with interrupts off, so code under it must not sleep.
spinlock_t gpio_lock;
// Holds devices, not chips: an entry can have a null chip after gpiochip_remove, so a walker must
// check gdev->chip before using it.
LIST_HEAD(gpio_devices);
// False until gpiolib_dev_init has the bus and the device numbers ready. A chip registered earlier
// is listed but gets its files later, from gpiochip_setup_devs.
bool gpiolib_initialized;
dev_t gpio_devt;

namespace {

constexpr int GPIO_DYNAMIC_BASE = 512;

// Gives the number in a bus device's name, which is unrelated to the line numbers: a chip can be
// gpiochip0 on the bus while its sysfs class device, named by base, is gpiochip512.
DEFINE_IDA(gpio_ida);

// Accepts a device unless its node already belongs to another device.
int gpio_bus_match(device* dev, device_driver*)
{
    fwnode_handle* fwnode = __dev_fwnode(dev);
    // A chip without a node of its own is given its parent's in gpiochip_add_data_with_key. Where
    // that node already belongs to the parent, the stub driver must not bind.
    if (fwnode && fwnode->dev != dev)
        return 0;
    return 1;
}

// Does nothing but succeed, which is enough for the device to count as bound to a driver.
int gpio_stub_drv_probe(device*) { return 0; }

device_driver gpio_stub_drv = {
    .name = "gpio_stub_drv",
    .bus = &gpio_bus_type,
    .probe = gpio_stub_drv_probe,
};

// Runs when the last reference goes, which can be long after gpiochip_remove. Until then the
// descriptors stay allocated, so a holder of a reference can still follow its gpio_desc pointers.
void gpiodev_release(device* dev)
{
    gpio_device* gdev = to_gpio_device(dev);
    {
        // Unlisted before anything is freed, so a lookup under gpio_lock cannot reach freed lines.
        spin_irqsave_guard guard(&gpio_lock);
        list_del(&gdev->list);
    }
    ida_free(&gpio_ida, unsigned(gdev->id));
    // Pairs with kstrdup_const, which may hand back the original string instead of a copy.
    kfree_const(gdev->label);
    kfree(gdev->descs);
    kfree(gdev);
}

// The first base at or above GPIO_DYNAMIC_BASE with room for ngpio lines.
int gpiochip_find_base_unlocked(u16 ngpio)
{
    int base = GPIO_DYNAMIC_BASE;
    for (gpio_device& gdev_entry : list_entries<&gpio_device::list>(&gpio_devices)) {
        gpio_device* gdev = &gdev_entry;
        // Relies on the list being sorted. With chips at 0..31, 512..543 and 560..575, a request
        // for 16 lines moves base to 544 and stops there, as 560 >= 544 + 16; a request for 32
        // lines goes on to 576.
        if (gdev->base >= base + ngpio)
            break;
        base = gdev->base + gdev->ngpio;
        // A static chip may end below the dynamic area and must not pull the base down with it.
        if (base < GPIO_DYNAMIC_BASE)
            base = GPIO_DYNAMIC_BASE;
    }
    return base;
}

// Puts gdev where its numbers keep the list sorted and disjoint: 0 or -EBUSY.
int gpiodev_add_to_list_unlocked(gpio_device* gdev)
{
    if (list_empty(&gpio_devices)) {
        list_add_tail(&gdev->list, &gpio_devices);
        return 0;
    }
    gpio_device* first = list_first_entry(&gpio_devices, gpio_device, list);
    if (gdev->base + gdev->ngpio <= first->base) {
        list_add(&gdev->list, &gpio_devices);
        return 0;
    }
    // Ranges are half open, so a chip that ends at 32 and one that starts at 32 are neighbours and
    // do not overlap.
    gpio_device* last = list_last_entry(&gpio_devices, gpio_device, list);
    if (last->base + last->ngpio <= gdev->base) {
        list_add_tail(&gdev->list, &gpio_devices);
        return 0;
    }
    // What is left is a gap between two neighbours. With [0, 32) and [100, 132) listed, [40, 60)
    // fits because 32 <= 40 and 60 <= 100, while [20, 40) fits nowhere and gives -EBUSY.
    for (gpio_device& prev_entry : list_entries<&gpio_device::list>(&gpio_devices)) {
        gpio_device* prev = &prev_entry;
        // The last entry has no successor; list_next_entry would take the list head for a device.
        if (&prev->list == gpio_devices.prev)
            break;
        gpio_device* next = list_next_entry(prev, list);
        if (prev->base + prev->ngpio <= gdev->base && gdev->base + gdev->ngpio <= next->base) {
            list_add(&gdev->list, &prev->list);
            return 0;
        }
    }
    return -EBUSY;
}

// Names from the chip's `names`, with a warning for each name another line
// already has.
void gpiochip_set_desc_names(gpio_chip* gc)
{
    gpio_device* gdev = gc->gpiodev;
    // The names are checked before any is assigned: the device is already listed with its chip, so
    // a name set first would be found as a collision with itself.
    for (unsigned i = 0; i < gc->ngpio; i++) {
        if (!gc->names[i])
            continue;
        gpio_desc* other = gpio_name_to_desc(gc->names[i]);
        if (other)
            dev_warn(&gdev->dev, "Detected name collision for GPIO name '%s'\n", gc->names[i]);
    }
    // The strings are not copied, so they must stay valid as long as the lines can be looked up by
    // name.
    for (unsigned i = 0; i < gc->ngpio; i++)
        gdev->descs[i].name = gc->names[i];
}

// Names from "gpio-line-names", starting at the chip's offset in the list.
int devprop_gpiochip_set_names(gpio_chip* gc)
{
    gpio_device* gdev = gc->gpiodev;
    device* dev = &gdev->dev;
    int count = device_property_read_string_array(dev, "gpio-line-names", nullptr, 0);
    // A missing property is normal and counts as success, leaving any names from the chip in
    // place.
    if (count < 0)
        return 0;
    if (count <= gc->offset) {
        dev_warn(dev, "gpio-line-names too short (length %d), cannot map names for the gpiochip at offset %u\n",
                 count, gc->offset);
        return 0;
    }
    auto** names = static_cast<const char**>(kcalloc(size_t(count), sizeof(char*), GFP_KERNEL));
    if (!names)
        return -ENOMEM;
    int ret = device_property_read_string_array(dev, "gpio-line-names", names, size_t(count));
    if (ret < 0) {
        dev_warn(dev, "failed to read GPIO line names\n");
        kfree(names);
        return ret;
    }
    unsigned usable = unsigned(count) - gc->offset;
    for (unsigned i = 0; i < gc->ngpio && i < usable; i++) {
        // Replaces a name set earlier from gc->names, while an empty string leaves that one
        // standing.
        const char* name = names[gc->offset + i];
        if (name && name[0])
            gdev->descs[i].name = name;
    }
    // Frees just the array of pointers; the descriptors go on pointing at the property's strings.
    kfree(names);
    return 0;
}

// The pairs of "gpio-reserved-ranges" as cells: their number, or 0 when the
// property is absent or not made of whole pairs.
int gpiochip_count_reserved_ranges(gpio_chip* gc)
{
    int size = device_property_read_u32_array(&gc->gpiodev->dev, "gpio-reserved-ranges", nullptr, 0);
    if (size > 0 && size % 2 == 0)
        return size;
    return 0;
}

int gpiochip_apply_reserved_ranges(gpio_chip* gc)
{
    device* dev = &gc->gpiodev->dev;
    int size = gpiochip_count_reserved_ranges(gc);
    if (!size)
        return 0;
    auto* ranges = static_cast<u32*>(kmalloc_array(size_t(size), sizeof(u32), GFP_KERNEL));
    if (!ranges)
        return -ENOMEM;
    int ret = device_property_read_u32_array(dev, "gpio-reserved-ranges", ranges, size_t(size));
    if (ret) {
        kfree(ranges);
        return ret;
    }
    // The pairs from the last to the first. A pair that starts past the
    // chip or runs past its end is ignored; the end is compared as start
    // plus count without letting the sum wrap.
    while (size) {
        // The index runs backwards over pairs stored as start, count, so the count comes out
        // first. With 32 lines, the pair 4, 4 clears bits 4 to 7, and 28, 8 is skipped because 8 >
        // 32 - 28.
        u32 count = ranges[--size];
        u32 start = ranges[--size];
        if (start >= gc->ngpio || count > gc->ngpio - start)
            continue;
        bitmap_clear(gc->valid_mask, start, count);
    }
    kfree(ranges);
    return 0;
}

int gpiochip_init_valid_mask(gpio_chip* gc)
{
    // Having no mask means that all lines are valid, see gpiochip_line_is_valid, so one is
    // allocated only when something may restrict them.
    if (!gpiochip_count_reserved_ranges(gc) && !gc->init_valid_mask)
        return 0;
    gc->valid_mask = bitmap_alloc(gc->ngpio, GFP_KERNEL);
    if (!gc->valid_mask)
        return -ENOMEM;
    // Starts with all lines valid; the reserved ranges then clear bits, and the chip's callback
    // sees the result and has the last word. On failure the mask stays allocated for the caller's
    // error path to free.
    bitmap_fill(gc->valid_mask, gc->ngpio);
    int ret = gpiochip_apply_reserved_ranges(gc);
    if (ret)
        return ret;
    if (gc->init_valid_mask)
        return gc->init_valid_mask(gc, gc->valid_mask, gc->ngpio);
    return 0;
}

void gpiochip_free_valid_mask(gpio_chip* gc)
{
    bitmap_free(gc->valid_mask);
    gc->valid_mask = nullptr;
}

// The initial direction of every line: asked of the chip when it can tell,
// else output exactly when the chip cannot make a line an input.
void gpiochip_set_initial_directions(gpio_chip* gc)
{
    gpio_device* gdev = gc->gpiodev;
    for (unsigned i = 0; i < gc->ngpio; i++) {
        gpio_desc* desc = &gdev->descs[i];
        // The callback gives 0 for output, so an error code is recorded as input, just like 1.
        // Lines outside the valid mask are not asked about, which is why the mask has to be built
        // first.
        if (gc->get_direction && gpiochip_line_is_valid(gc, i))
            desc_assign(desc, DESC_IS_OUT, gc->get_direction(gc, i) == 0);
        else
            desc_assign(desc, DESC_IS_OUT, !gc->direction_input);
    }
}

// Registers the chip file and the sysfs view; from here on the device's
// release frees it.
int gpiochip_setup_dev(gpio_device* gdev)
{
    fwnode_handle* fwnode = __dev_fwnode(&gdev->dev);
    // No other device serves the node, so the node's suppliers and
    // consumers wait for this one.
    if (fwnode && !fwnode->dev)
        fwnode->flags &= ~FWNODE_INITIALIZED;
    int ret = gpiolib_cdev_register(gdev, gpio_devt);
    if (ret)
        return ret;
    // Set only once the chip file exists. Other code reads a non-null release as "set up": such a
    // device ends through put_device, any other through gpiodev_free_unset_up.
    gdev->dev.release = gpiodev_release;
    ret = gpiochip_sysfs_register(gdev);
    if (ret) {
        gpiolib_cdev_unregister(gdev);
        return ret;
    }
    return 0;
}

void gpiochip_setup_devs()
{
    for (gpio_device& gdev_entry : list_entries<&gpio_device::list>(&gpio_devices)) {
        gpio_device* gdev = &gdev_entry;
        // A failure is logged and the walk goes on, so one chip does not hold up the rest.
        int ret = gpiochip_setup_dev(gdev);
        if (ret)
            dev_err(&gdev->dev, "Failed to initialize gpio device (%d)\n", ret);
    }
}

void init_notifier_head(blocking_notifier_head* nh)
{
    init_rwsem(&nh->rwsem);
    nh->head = nullptr;
}

// Frees what registration made before the device had its release.
void gpiodev_free_unset_up(gpio_device* gdev)
{
    {
        spin_irqsave_guard guard(&gpio_lock);
        if (!list_empty(&gdev->list))
            list_del_init(&gdev->list);
    }
    kfree_const(gdev->label);
    kfree(gdev->descs);
    // The device core runs no release for this device, so the name made by dev_set_name is freed
    // by hand.
    kfree_const(gdev->dev.kobj.name);
    gdev->dev.kobj.name = nullptr;
    ida_free(&gpio_ida, unsigned(gdev->id));
    kfree(gdev);
}

// Step 6 of registration: the base (also given back on failure) and the
// place in the list.
int gpiochip_claim_numbers(gpio_chip* gc, gpio_device* gdev, int* chosen)
{
    // One hold of the lock covers choosing the base and listing the device, so another chip cannot
    // take the gap in between.
    spin_irqsave_guard guard(&gpio_lock);
    int base = gc->base;
    if (base < 0) {
        base = gpiochip_find_base_unlocked(gc->ngpio);
        gc->base = base;
    } else {
        dev_warn(&gdev->dev, "Static allocation of GPIO base is deprecated, use dynamic allocation.\n");
    }
    gdev->base = base;
    *chosen = base;
    int ret = gpiodev_add_to_list_unlocked(gdev);
    if (ret) {
        chip_printk(KERN_ERR, gc, "GPIO integer space overlap, cannot add chip\n");
        return ret;
    }
    // Listing has made the lines findable by number, so their back pointers must be set before the
    // lock is released.
    for (unsigned i = 0; i < gc->ngpio; i++)
        gdev->descs[i].gdev = gdev;
    return 0;
}

// Steps 8 to 17 of registration, after the device is listed. On failure
// undoes its own steps; the caller unlists the device.
int gpiochip_add_lines(gpio_chip* gc, void* lock_key, void* request_key)
{
    if (gc->names)
        gpiochip_set_desc_names(gc);
    int ret = devprop_gpiochip_set_names(gc);
    if (ret)
        return ret;
    ret = gpiochip_init_valid_mask(gc);
    if (ret)
        goto err_free_valid_mask;
    ret = of_gpiochip_add(gc);
    if (ret)
        goto err_free_hogs;
    gpiochip_set_initial_directions(gc);
    // The chip's own callback is the fallback for a missing "gpio-ranges" property.
    if (!device_property_present(&gc->gpiodev->dev, "gpio-ranges") && gc->add_pin_ranges) {
        ret = gc->add_pin_ranges(gc);
        if (ret)
            goto err_free_hogs;
    }
    machine_gpiochip_add(gc);
    ret = gpiochip_irqchip_init_valid_mask(gc);
    if (ret)
        goto err_remove_irqchip_mask;
    ret = gpiochip_irqchip_init_hw(gc);
    if (ret)
        goto err_remove_irqchip_mask;
    ret = gpiochip_add_irqchip(gc, lock_key, request_key);
    if (ret)
        goto err_remove_irqchip;
    return 0;

// The labels fall through in reverse order of setup, so a jump to one also undoes what came before
// it.
err_remove_irqchip:
    gpiochip_irqchip_remove(gc);
err_remove_irqchip_mask:
    gpiochip_irqchip_free_valid_mask(gc);
err_free_hogs:
    gpiochip_free_hogs(gc);
    of_gpiochip_remove(gc);
err_free_valid_mask:
    gpiochip_free_valid_mask(gc);
    return ret;
}

}  // namespace

const bus_type gpio_bus_type = {
    .name = "gpio",
    .match = gpio_bus_match,
};

// ---- Messages ----

void gpiod_printk(const char* level, const gpio_desc* desc, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Wrapping the caller's format lets prefix and message go out in a single printk. It points at
    // args, so va_end has to wait until after the call.
    nested_format vaf = {fmt, &args};
    const char* label = desc->label ? desc->label : "?";
    printk("%sgpio-%d (%s): %pV", level, desc->gdev->base + int(gpio_chip_hwgpio(desc)), label, &vaf);
    va_end(args);
}

// Needs gc->gpiodev, so it can be used only from the start of registration until removal.
void chip_printk(const char* level, const gpio_chip* gc, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    nested_format vaf = {fmt, &args};
    _dev_printk(level, &gc->gpiodev->dev, "(%s): %pV", gc->label, &vaf);
    va_end(args);
}

// ---- Registration ----

int gpiochip_get_ngpios(gpio_chip* gc, device* dev)
{
    // A count set by the driver wins over the property. With -ENODATA the count stays zero and
    // ends in the error below, while other read errors are passed on as they are.
    if (gc->ngpio == 0) {
        u32 ngpios = 0;
        int ret = device_property_read_u32_array(dev, "ngpios", &ngpios, 1);
        if (ret == -ENODATA)
            ngpios = 0;
        else if (ret)
            return ret;
        gc->ngpio = u16(ngpios);
    }
    if (gc->ngpio == 0) {
        dev_err(dev, "(%s): tried to insert a GPIO chip with zero lines\n", gc->label);
        return -EINVAL;
    }
    if (gc->ngpio > FASTPATH_NGPIO)
        dev_warn(dev, "(%s): line cnt %u is greater than fast path cnt %u\n", gc->label, gc->ngpio, FASTPATH_NGPIO);
    return 0;
}

// Builds the device in stages that depend on each other: id and name, line count and descriptors,
// numbers, line setup, and finally the files if gpiolib_dev_init has run. On failure gc->gpiodev
// is null again and the caller still owns gc.
int gpiochip_add_data_with_key(gpio_chip* gc, void* data, void* lock_key, void* request_key)
{
    int base = 0;
    int ret;
    auto* gdev = static_cast<gpio_device*>(kzalloc(sizeof(gpio_device), GFP_KERNEL));
    if (!gdev)
        return -ENOMEM;
    // Needed from the start: gpiodev_free_unset_up tests this list head even when the device was
    // never listed.
    INIT_LIST_HEAD(&gdev->list);
    gdev->dev.bus = &gpio_bus_type;
    gdev->dev.parent = gc->parent;
    gdev->chip = gc;
    gc->gpiodev = gdev;
    gdev->data = data;
    device_set_node(&gdev->dev, gc->fwnode ? gc->fwnode : (gc->parent ? __dev_fwnode(gc->parent) : nullptr));

    gdev->id = ida_alloc(&gpio_ida, GFP_KERNEL);
    // Handled apart from the later failures because the common cleanup would free an id that was
    // never given out.
    if (gdev->id < 0) {
        ret = gdev->id;
        kfree(gdev);
        gc->gpiodev = nullptr;
        goto err_print;
    }
    ret = dev_set_name(&gdev->dev, "gpiochip%d", gdev->id);
    if (ret)
        goto err_free_unset_up;
    device_initialize(&gdev->dev);
    if (gc->parent && gc->parent->driver)
        gdev->owner = gc->parent->driver->owner;
    else
        gdev->owner = gc->owner;

    ret = gpiochip_get_ngpios(gc, &gdev->dev);
    if (ret)
        goto err_free_unset_up;
    gdev->descs = static_cast<gpio_desc*>(kcalloc(gc->ngpio, sizeof(gpio_desc), GFP_KERNEL));
    // The device has a label of its own because it can outlive the chip.
    gdev->label = kstrdup_const(gc->label ? gc->label : "unknown", GFP_KERNEL);
    if (!gdev->descs || !gdev->label) {
        ret = -ENOMEM;
        goto err_free_unset_up;
    }
    // Must be set before gpiochip_claim_numbers, which uses it to test for overlap.
    gdev->ngpio = gc->ngpio;

    ret = gpiochip_claim_numbers(gc, gdev, &base);
    if (ret)
        goto err_free_unset_up;

    init_notifier_head(&gdev->line_state_notifier);
    init_notifier_head(&gdev->device_notifier);
    init_rwsem(&gdev->sem);

    ret = gpiochip_add_lines(gc, lock_key, request_key);
    if (ret)
        goto err_free_unset_up;

    if (gpiolib_initialized) {
        ret = gpiochip_setup_dev(gdev);
        if (ret) {
            // gpiochip_add_lines has succeeded and cleans up only after its own failures, so its
            // steps are undone here; the label below deals with the device alone.
            gpiochip_irqchip_remove(gc);
            gpiochip_irqchip_free_valid_mask(gc);
            gpiochip_free_hogs(gc);
            of_gpiochip_remove(gc);
            gpiochip_free_valid_mask(gc);
            goto err_free_unset_up;
        }
    }
    return 0;

err_free_unset_up:
    gc->gpiodev = nullptr;
    if (gdev->dev.release) {
        // The device is set up: its release frees what is left.
        gdev->chip = nullptr;
        put_device(&gdev->dev);
    } else {
        gpiodev_free_unset_up(gdev);
    }
// Deferral is routine, as the probe is tried again later, so it is not logged. The base prints as
// 0 when the failure came before the numbers were claimed.
err_print:
    if (ret != -EPROBE_DEFER)
        pr_err("%s: GPIOs %d..%d (%s) failed to register, %d\n", "gpiochip_add_data_with_key", base,
               base + int(gc->ngpio) - 1, gc->label ? gc->label : "generic", ret);
    return ret;
}

void gpiochip_remove(gpio_chip* gc)
{
    gpio_device* gdev = gc->gpiodev;
    // Held for writing until the chip file is gone, so a reader of the semaphore never sees the
    // chip half taken down.
    down_write(&gdev->sem);
    // Goes while gdev->chip is still set, since releasing an edge interrupt unlocks the line
    // through that pointer.
    gpiochip_sysfs_unregister(gdev);
    gpiochip_free_hogs(gc);
    // From here gpio_device_find and gpio_name_to_desc pass the device over, although its numbers
    // stay taken.
    gdev->chip = nullptr;
    gpiochip_irqchip_remove(gc);
    of_gpiochip_remove(gc);
    gpiochip_free_valid_mask(gc);
    gdev->data = nullptr;
    {
        spin_irqsave_guard guard(&gpio_lock);
        for (unsigned i = 0; i < gdev->ngpio; i++) {
            // Lines still in use do not stop the removal; the message appears once, for the first
            // one found.
            if (desc_test(&gdev->descs[i], DESC_REQUESTED) && gdev->descs[i].label) {
                dev_crit(&gdev->dev, "REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED\n");
                break;
            }
        }
    }
    bool set_up = gdev->dev.release != nullptr;
    if (set_up)
        gpiolib_cdev_unregister(gdev);
    up_write(&gdev->sem);
    gc->gpiodev = nullptr;
    // Drops the registration's own reference. Other holders keep the device and its descriptors,
    // now with a null chip.
    if (set_up)
        put_device(&gdev->dev);
    else
        gpiodev_free_unset_up(gdev);
}

void* gpiochip_get_data(gpio_chip* gc) { return gc->gpiodev->data; }

// ---- Finding chips and lines ----

gpio_desc* gpiochip_get_desc(gpio_chip* gc, unsigned int hwnum)
{
    gpio_device* gdev = gc->gpiodev;
    if (hwnum >= gdev->ngpio)
        return ERR_PTR<gpio_desc>(-EINVAL);
    return &gdev->descs[hwnum];
}

gpio_desc* gpio_to_desc(int gpio)
{
    {
        spin_irqsave_guard guard(&gpio_lock);
        for (gpio_device& gdev_entry : list_entries<&gpio_device::list>(&gpio_devices)) {
            gpio_device* gdev = &gdev_entry;
            // No reference is taken, and a device whose chip was removed still matches, so callers
            // check gdev->chip as export_store does. For base 512 with 32 lines, 543 gives index
            // 31 and 544 falls outside.
            if (gdev->base <= gpio && gpio < gdev->base + gdev->ngpio)
                return &gdev->descs[gpio - gdev->base];
        }
    }
    // A number that is valid but belongs to no device gives null without a message.
    if (!gpio_is_valid(gpio))
        pr_warn("invalid GPIO %d\n", gpio);
    return nullptr;
}

int desc_to_gpio(const gpio_desc* desc) { return desc->gdev->base + int(gpio_chip_hwgpio(desc)); }

gpio_device* gpio_device_get(gpio_device* gdev)
{
    get_device(&gdev->dev);
    return gdev;
}

void gpio_device_put(gpio_device* gdev) { put_device(&gdev->dev); }

// match runs under gpio_lock, so it must not sleep or call a lookup that takes the lock again. The
// lowest base that matches wins, and the caller gives the reference back with gpio_device_put.
gpio_device* gpio_device_find(void* data, int (*match)(gpio_chip* gc, void* data))
{
    spin_irqsave_guard guard(&gpio_lock);
    for (gpio_device& gdev_entry : list_entries<&gpio_device::list>(&gpio_devices)) {
        gpio_device* gdev = &gdev_entry;
        if (gdev->chip && match(gdev->chip, data))
            return gpio_device_get(gdev);
    }
    return nullptr;
}

gpio_chip* gpiochip_find(void* data, int (*match)(gpio_chip* gc, void* data))
{
    gpio_device* gdev = gpio_device_find(data, match);
    if (!gdev)
        return nullptr;
    // The reference is dropped before the return, so the pointer is good only while the provider
    // stays registered.
    gpio_chip* gc = gdev->chip;
    gpio_device_put(gdev);
    return gc;
}

gpio_device* gpio_device_find_by_label(const char* label)
{
    // The const is cast away just to fit the void pointer; the string is only read. A chip without
    // a label does not match.
    return gpio_device_find(const_cast<char*>(label), [](gpio_chip* gc, void* data) {
        return int(gc->label && !strcmp(gc->label, static_cast<const char*>(data)));
    });
}

// Names need not be unique: among duplicates the lowest-numbered line is returned, as the list is
// sorted by base. The result carries no reference.
gpio_desc* gpio_name_to_desc(const char* name)
{
    if (!name || !name[0])
        return nullptr;
    spin_irqsave_guard guard(&gpio_lock);
    for (gpio_device& gdev_entry : list_entries<&gpio_device::list>(&gpio_devices)) {
        gpio_device* gdev = &gdev_entry;
        if (!gdev->chip)
            continue;
        for (unsigned i = 0; i < gdev->ngpio; i++) {
            gpio_desc* desc = &gdev->descs[i];
            if (desc->name && !strcmp(desc->name, name))
                return desc;
        }
    }
    return nullptr;
}

bool gpiochip_line_is_valid(const gpio_chip* gc, unsigned int offset)
{
    if (!gc->valid_mask)
        return true;
    return test_bit(offset, gc->valid_mask);
}

int gpiochip_generic_request(gpio_chip*, unsigned int) { return 0; }
void gpiochip_generic_free(gpio_chip*, unsigned int) {}
int gpiochip_generic_config(gpio_chip*, unsigned int, unsigned long) { return 0; }

// ---- Start-up ----

namespace {

__init int gpiolib_dev_init()
{
    int ret = bus_register(&gpio_bus_type);
    if (ret < 0) {
        pr_err("gpiolib: could not register GPIO bus type\n");
        return ret;
    }
    ret = driver_register(&gpio_stub_drv);
    if (ret < 0) {
        pr_err("gpiolib: could not register GPIO stub driver\n");
        bus_unregister(&gpio_bus_type);
        return ret;
    }
    ret = alloc_chrdev_region(&gpio_devt, 0, GPIO_DEV_MAX, "gpiochip");
    if (ret < 0) {
        pr_err("gpiolib: failed to allocate char dev region\n");
        driver_unregister(&gpio_stub_drv);
        bus_unregister(&gpio_bus_type);
        return ret;
    }
    // Set before the walk: chips registered from now on set themselves up, and the walk takes care
    // of those listed earlier.
    gpiolib_initialized = true;
    gpiochip_setup_devs();
    return 0;
}
core_initcall(gpiolib_dev_init);

}  // namespace

EXPORT_SYMBOL(gpiochip_add_data_with_key);
EXPORT_SYMBOL(gpiochip_remove);

}  // namespace orvek
