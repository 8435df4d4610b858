// The sysfs class "gpio": a class device per chip ("gpiochip<base>" with
// its base, label and line count), lines exported by user space through
// "export" or by their owners (gpiod_export), each a class device with
// direction, edge, value and active_low, and edge interrupts that notify
// pollers of "value".
//
// Locking: sysfs_lock serialises export, unexport and the chip class
// devices (gpio_device::mockdev); each exported line's mutex serialises its
// attribute handlers.
#include "gpiolib.h"

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gpio.h>
#include <orvek/gpio_consumer.h>
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/irq.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/kernfs.h>
#include <orvek/kstrtox.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string_helpers.h>
#include <orvek/sysfs.h>

namespace orvek {
namespace {

// Edge settings of an exported line.
constexpr u8 GPIO_IRQF_TRIGGER_NONE = 0;
constexpr u8 GPIO_IRQF_TRIGGER_FALLING = 1;
constexpr u8 GPIO_IRQF_TRIGGER_RISING = 2;
// The edges are bits, 1 | 2 giving 3 for both, so gpio_sysfs_request_irq can test a setting for
// each edge on its own.
constexpr u8 GPIO_IRQF_TRIGGER_BOTH = GPIO_IRQF_TRIGGER_FALLING | GPIO_IRQF_TRIGGER_RISING;

// State of one exported line, made by __gpiod_export as the class device's drvdata and freed by
// gpiod_unexport. The edge fields go together: while irq_flags is nonzero, the interrupt is
// requested, value_kn holds a reference and the chip has the line locked as an interrupt.
struct gpio_export_data {
    gpio_desc* desc;
    struct mutex mutex;      // the attribute handlers of this line
    kernfs_node* value_kn;   // "value", held while an edge interrupt is requested
    // Means something only while irq_flags is nonzero; a failed request can leave a stale number
    // or an error code here.
    int irq;                 // the line's interrupt while edges are enabled
    u8 irq_flags;            // GPIO_IRQF_TRIGGER_*
    bool direction_can_change;
};

// Held across device_unregister, which waits for running attribute handlers, so the handlers of a
// line or chip device must not take it. The class files "export" and "unexport" may, since they do
// not belong to a device removed here.
DEFINE_MUTEX(sysfs_lock);

extern const device_class gpio_class;

// For line devices only: a chip's class device keeps its gpio_device in the same drvdata slot.
gpio_export_data* export_data(device* dev) { return static_cast<gpio_export_data*>(dev_get_drvdata(dev)); }

// ---- Line attributes ----

ssize_t direction_show(device* dev, device_attribute*, char* buf)
{
    gpio_export_data* data = export_data(dev);
    mutex_guard guard(&data->mutex);
    (void)gpiod_get_direction(data->desc);
    // The answer comes from the flag and not from the call's result, so a failed query prints the
    // direction as last recorded.
    return sysfs_emit(buf, "%s\n", desc_test(data->desc, DESC_IS_OUT) ? "out" : "in");
}

// "high" and "low" set direction and level in one call, so the line does not pass through a wrong
// level on its way to output. Plain "out" is the same as "low". The raw calls ignore active_low,
// so these are physical levels.
ssize_t direction_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    gpio_export_data* data = export_data(dev);
    mutex_guard guard(&data->mutex);
    int status;
    if (sysfs_streq(buf, "high"))
        status = gpiod_direction_output_raw(data->desc, 1);
    else if (sysfs_streq(buf, "out") || sysfs_streq(buf, "low"))
        status = gpiod_direction_output_raw(data->desc, 0);
    else if (sysfs_streq(buf, "in"))
        status = gpiod_direction_input(data->desc);
    else
        status = -EINVAL;
    // Success returns the whole size; a shorter count would make the writer send the rest again.
    return status ? status : ssize_t(size);
}

ssize_t value_show(device* dev, device_attribute*, char* buf)
{
    gpio_export_data* data = export_data(dev);
    mutex_guard guard(&data->mutex);
    int status = gpiod_get_value_cansleep(data->desc);
    if (status < 0)
        return status;
    return sysfs_emit(buf, "%d\n", status);
}

ssize_t value_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    gpio_export_data* data = export_data(dev);
    mutex_guard guard(&data->mutex);
    // Writing to an input is refused; it does not turn the line into an output.
    if (!desc_test(data->desc, DESC_IS_OUT))
        return -EPERM;
    long value;
    // Base 0 accepts decimal, 0x hex and octal with a leading 0, and a nonzero number counts as 1.
    int status = kstrtol(buf, 0, &value);
    if (status)
        return status;
    // The value is logical: with active_low set, writing 1 drives the line physically low.
    gpiod_set_value_cansleep(data->desc, value != 0);
    return ssize_t(size);
}

// Runs without the line's mutex. value_kn can be used here because it is set before the interrupt
// is requested and dropped after free_irq, which waits for a running handler.
irqreturn_t gpio_sysfs_irq(int, void* priv)
{
    kernfs_notify(static_cast<gpio_export_data*>(priv)->value_kn);
    return IRQ_RET_HANDLED;
}

// Requests the line's interrupt for the edges in flags, the physical
// trigger following the line's polarity. Caller holds the line's mutex.
int gpio_sysfs_request_irq(device* dev, u8 flags)
{
    gpio_export_data* data = export_data(dev);
    gpio_desc* desc = data->desc;
    data->irq = gpiod_to_irq(desc);
    if (data->irq < 0)
        return -EIO;
    data->value_kn = kernfs_find_and_get_ns(dev->kobj.dir_node, "value", nullptr);
    if (!data->value_kn)
        return -ENODEV;
    // User space names edges of the logical value. With active_low set, a logical fall from 1 to 0
    // is a physical rise, so "falling" asks for IRQ_TYPE_EDGE_RISING; "both" sets the two physical
    // edges either way.
    bool active_low = desc_test(desc, DESC_ACTIVE_LOW);
    unsigned long irq_flags = IRQ_REQ_SHARED;
    if (flags & GPIO_IRQF_TRIGGER_FALLING)
        irq_flags |= active_low ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;
    if (flags & GPIO_IRQF_TRIGGER_RISING)
        irq_flags |= active_low ? IRQ_TYPE_EDGE_FALLING : IRQ_TYPE_EDGE_RISING;
    gpio_chip* gc = desc->gdev->chip;
    // The chip is asked before the handler is installed, so a refusal leaves just the node
    // reference to give back. A removed chip gives -ENODEV.
    int ret = gc ? gpiochip_lock_as_irq(gc, gpio_chip_hwgpio(desc)) : -ENODEV;
    if (ret)
        goto err_put_kn;
    // A nonnegative result tells which kind of handler context was chosen, so only values below
    // zero are errors and the function returns a plain 0.
    ret = request_any_context_irq(unsigned(data->irq), gpio_sysfs_irq, irq_flags, "gpiolib", data);
    if (ret < 0)
        goto err_unlock;
    // Set last, so nonzero flags stand for a complete setup that gpio_sysfs_free_irq can take
    // apart.
    data->irq_flags = flags;
    return 0;

err_unlock:
    gpiochip_unlock_as_irq(gc, gpio_chip_hwgpio(desc));
err_put_kn:
    kernfs_put(data->value_kn);
    data->value_kn = nullptr;
    return ret;
}

// Releases the edge interrupt (a line mutex holder, or unexport once the
// line's device is gone).
void gpio_sysfs_free_irq(gpio_export_data* data)
{
    gpio_desc* desc = data->desc;
    data->irq_flags = GPIO_IRQF_TRIGGER_NONE;
    // Goes before value_kn is dropped, because a running handler still uses it. On a shared
    // interrupt, data is the cookie that picks out this handler.
    free_irq(unsigned(data->irq), data);
    // A kernel owner's export can outlive its chip, and then there is no chip left to unlock.
    if (gpio_chip* gc = desc->gdev->chip)
        gpiochip_unlock_as_irq(gc, gpio_chip_hwgpio(desc));
    kernfs_put(data->value_kn);
    data->value_kn = nullptr;
}

struct trigger_name {
    const char* name;
    u8 flags;
};
// Used both ways: edge_show searches by flags, edge_store by name. The four entries cover the
// values 0 to 3 that irq_flags can take.
constexpr trigger_name trigger_names[] = {
    {"none", GPIO_IRQF_TRIGGER_NONE},
    {"falling", GPIO_IRQF_TRIGGER_FALLING},
    {"rising", GPIO_IRQF_TRIGGER_RISING},
    {"both", GPIO_IRQF_TRIGGER_BOTH},
};

ssize_t edge_show(device* dev, device_attribute*, char* buf)
{
    gpio_export_data* data = export_data(dev);
    mutex_guard guard(&data->mutex);
    for (const trigger_name& t : trigger_names)
        if (t.flags == data->irq_flags)
            return sysfs_emit(buf, "%s\n", t.name);
    return 0;
}

ssize_t edge_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    gpio_export_data* data = export_data(dev);
    const trigger_name* found = nullptr;
    // sysfs_streq ignores a trailing newline, so what echo writes matches.
    for (const trigger_name& t : trigger_names)
        if (sysfs_streq(buf, t.name))
            found = &t;
    if (!found)
        return -EINVAL;
    mutex_guard guard(&data->mutex);
    // Writing the current setting must not free and request the interrupt again, which could lose
    // edges in between.
    if (found->flags == data->irq_flags)
        return ssize_t(size);
    // The old interrupt goes first, as there is one set of edge fields. If the new request then
    // fails, the line stays at "none" and does not return to its former edge.
    if (data->irq_flags)
        gpio_sysfs_free_irq(data);
    if (found->flags) {
        int status = gpio_sysfs_request_irq(dev, found->flags);
        if (status)
            return status;
    }
    return ssize_t(size);
}

ssize_t active_low_show(device* dev, device_attribute*, char* buf)
{
    gpio_export_data* data = export_data(dev);
    mutex_guard guard(&data->mutex);
    return sysfs_emit(buf, "%d\n", desc_test(data->desc, DESC_ACTIVE_LOW) ? 1 : 0);
}

ssize_t active_low_store(device* dev, device_attribute*, const char* buf, size_t size)
{
    gpio_export_data* data = export_data(dev);
    long value;
    int status = kstrtol(buf, 0, &value);
    if (status)
        return status;
    mutex_guard guard(&data->mutex);
    bool low = value != 0;
    if (desc_test(data->desc, DESC_ACTIVE_LOW) == low)
        return ssize_t(size);
    // Changed before the interrupt is requested again, because gpio_sysfs_request_irq reads this
    // flag to choose the physical edge.
    desc_assign(data->desc, DESC_ACTIVE_LOW, low);
    // A one-edge interrupt follows the new polarity; "both" needs nothing.
    u8 flags = data->irq_flags;
    // For example, "falling" on an active-high line triggers on the physical fall; after 1 is
    // written here it is requested again for the physical rise. If that fails, the new polarity
    // stays and the edge is left at "none".
    if (flags == GPIO_IRQF_TRIGGER_FALLING || flags == GPIO_IRQF_TRIGGER_RISING) {
        gpio_sysfs_free_irq(data);
        status = gpio_sysfs_request_irq(dev, flags);
        if (status)
            return status;
    }
    return ssize_t(size);
}

device_attribute dev_attr_direction = {{"direction", 0644}, direction_show, direction_store};
device_attribute dev_attr_edge = {{"edge", 0644}, edge_show, edge_store};
// Preallocated so that poll waiters see the notification.
device_attribute dev_attr_value = {{"value", 0644 | SYSFS_PREALLOC}, value_show, value_store};
device_attribute dev_attr_active_low = {{"active_low", 0644}, active_low_show, active_low_store};

attribute* gpio_attrs[] = {&dev_attr_direction.attr, &dev_attr_edge.attr, &dev_attr_value.attr,
                           &dev_attr_active_low.attr, nullptr};

// "direction" only where the direction may change; "edge" only for a line
// with an interrupt, and not for a fixed output.
umode_t gpio_is_visible(kobject* kobj, attribute* attr, int)
{
    // Runs while device_create_with_groups adds the files, so __gpiod_export must fill in desc and
    // direction_can_change before it creates the device.
    gpio_export_data* data = export_data(kobj_to_dev(kobj));
    gpio_desc* desc = data->desc;
    bool show_direction = data->direction_can_change;
    if (attr == &dev_attr_direction.attr) {
        if (!show_direction)
            return 0;
    } else if (attr == &dev_attr_edge.attr) {
        if (gpiod_to_irq(desc) < 0)
            return 0;
        // A line whose direction may change keeps "edge" even while it is an output, since it can
        // become an input later.
        if (!show_direction && desc_test(desc, DESC_IS_OUT))
            return 0;
    }
    return attr->mode;
}

const attribute_group gpio_group = {nullptr, gpio_is_visible, nullptr, gpio_attrs, nullptr};
// The address of this array also tells a line's device from a chip's, see match_export.
const attribute_group* gpio_groups[] = {&gpio_group, nullptr};

// ---- Chip attributes ----

gpio_device* chip_of(device* dev) { return static_cast<gpio_device*>(dev_get_drvdata(dev)); }

ssize_t base_show(device* dev, device_attribute*, char* buf) { return sysfs_emit(buf, "%d\n", chip_of(dev)->base); }

ssize_t label_show(device* dev, device_attribute*, char* buf)
{
    const char* label = chip_of(dev)->label;
    return sysfs_emit(buf, "%s\n", label ? label : "");
}

ssize_t ngpio_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(chip_of(dev)->ngpio));
}

device_attribute dev_attr_base = {{"base", 0444}, base_show, nullptr};
device_attribute dev_attr_label = {{"label", 0444}, label_show, nullptr};
device_attribute dev_attr_ngpio = {{"ngpio", 0444}, ngpio_show, nullptr};

attribute* gpiochip_attrs[] = {&dev_attr_base.attr, &dev_attr_label.attr, &dev_attr_ngpio.attr, nullptr};
const attribute_group gpiochip_group = {nullptr, nullptr, nullptr, gpiochip_attrs, nullptr};
const attribute_group* gpiochip_groups[] = {&gpiochip_group, nullptr};

// ---- The class's own files ----

// The line whose global number was written to "export" or "unexport" (by
// func): 0 with the line, the parse error, or -EINVAL with a warning for a
// number no chip covers.
int written_line(const char* buf, const char* func, long* gpio, gpio_desc** desc)
{
    int status = kstrtol(buf, 0, gpio);
    if (status)
        return status;
    *desc = *gpio == long(int(*gpio)) ? gpio_to_desc(int(*gpio)) : nullptr;
    // A number that does not fit an int is not looked up, because its truncated form could name a
    // real line: with a 64-bit long, 4294967808 would become 512.
    if (!*desc) {
        pr_warn("%s: invalid GPIO %ld\n", func, *gpio);
        return -EINVAL;
    }
    return 0;
}

// Requests the line before exporting it, as __gpiod_export refuses a line nobody has requested. A
// failure after the request frees the line again.
ssize_t export_store(const device_class*, const class_attribute*, const char* buf, size_t len)
{
    long gpio;
    gpio_desc* desc;
    int status = written_line(buf, __func__, &gpio, &desc);
    if (status)
        return status;
    gpio_chip* gc = desc->gdev->chip;
    if (!gc || !gpiochip_line_is_valid(gc, gpio_chip_hwgpio(desc))) {
        pr_warn("%s: GPIO %ld masked\n", __func__, gpio);
        return -EINVAL;
    }
    status = gpiod_request(desc, "sysfs");
    // Deferral means something to a probing driver but not to a writer of this file, who gets
    // -ENODEV.
    if (status)
        return status == -EPROBE_DEFER ? -ENODEV : status;
    status = gpiod_set_transitory(desc, false);
    if (status) {
        gpiod_free(desc);
        return status;
    }
    status = gpiod_export(desc, true);
    if (status < 0) {
        gpiod_free(desc);
        return status;
    }
    // Marks the line as user space's own. unexport_store and gpiochip_sysfs_unregister look for
    // this flag and give back the request made here.
    desc_set(desc, DESC_SYSFS);
    return ssize_t(len);
}

ssize_t unexport_store(const device_class*, const class_attribute*, const char* buf, size_t len)
{
    long gpio;
    gpio_desc* desc;
    int status = written_line(buf, __func__, &gpio, &desc);
    if (status)
        return status;
    // Only lines user space exported; kernel code's exports stay.
    if (!test_and_clear_bit(DESC_SYSFS, &desc->flags))
        return -EINVAL;
    // The atomic clear above lets just one of two concurrent writers get here. The unexport comes
    // before the free, since attribute handlers may use the line until its device is gone.
    gpiod_unexport(desc);
    gpiod_free(desc);
    return ssize_t(len);
}

const class_attribute class_attr_export = {{"export", 0200}, nullptr, export_store};
const class_attribute class_attr_unexport = {{"unexport", 0200}, nullptr, unexport_store};

attribute* gpio_class_attrs[] = {const_cast<attribute*>(&class_attr_export.attr),
                                 const_cast<attribute*>(&class_attr_unexport.attr), nullptr};
const attribute_group gpio_class_group = {nullptr, nullptr, nullptr, gpio_class_attrs, nullptr};
const attribute_group* gpio_class_groups[] = {&gpio_class_group, nullptr};

const device_class gpio_class = {.name = "gpio", .class_groups = gpio_class_groups};

// The class device of an exported line.
int match_export(device* dev, const void* desc)
{
    // The groups test must come first: chip devices are in the same class, and their drvdata is
    // not a gpio_export_data.
    return dev->groups == gpio_groups && export_data(dev)->desc == desc;
}

int __gpiod_export(gpio_desc* desc, bool direction_may_change, const char* name)
{
    if (!class_is_registered(&gpio_class))
        return -ENOENT;
    if (IS_ERR_OR_NULL(desc))
        return -EINVAL;
    gpio_device* gdev = desc->gdev;
    // Held from the flag test to desc_set, so two callers cannot both export the line and the
    // chip's class device cannot go away in between.
    mutex_guard guard(&sysfs_lock);
    gpio_chip* gc = gdev->chip;
    if (!gc || !gdev->mockdev)
        return -ENODEV;
    unsigned long line_flags;
    {
        // One snapshot, so both tests below judge the same state.
        irq_save_guard irqs_off;
        line_flags = desc->flags;
    }
    if (!test_bit(DESC_REQUESTED, &line_flags) || test_bit(DESC_EXPORTED, &line_flags))
        return -EPERM;
    // Zeroed memory leaves irq_flags at 0, so a new export starts with edge "none".
    auto* data = static_cast<gpio_export_data*>(kzalloc(sizeof(gpio_export_data), GFP_KERNEL));
    if (!data)
        return -ENOMEM;
    data->desc = desc;
    __mutex_init(&data->mutex, "&data->mutex", nullptr);
    data->direction_can_change = gc->direction_input && gc->direction_output && direction_may_change;
    unsigned offset = gpio_chip_hwgpio(desc);
    const char* line_name = name;
    if (!line_name && gc->names && gc->names[offset])
        line_name = gc->names[offset];
    // The caller's name wins over the chip's name for the line; without either, offset 5 of a chip
    // at base 512 becomes gpio517. Names go through "%s" so that a percent sign in one is not read
    // as a format.
    device* dev = line_name ? device_create_with_groups(&gpio_class, &gdev->dev, MKDEV(0, 0), data, gpio_groups,
                                                        "%s", line_name)
                            : device_create_with_groups(&gpio_class, &gdev->dev, MKDEV(0, 0), data, gpio_groups,
                                                        "gpio%u", unsigned(desc_to_gpio(desc)));
    if (IS_ERR(dev)) {
        kfree(data);
        return int(PTR_ERR(dev));
    }
    desc_set(desc, DESC_EXPORTED);
    return 0;
}

__init int gpiolib_sysfs_init()
{
    int status = class_register(&gpio_class);
    if (status < 0)
        return status;
    // Chips added before the class existed get their class devices now.
    unsigned long flags;
    flags = spin_lock_irqsave(&gpio_lock);
    for (gpio_device& gdev : list_entries<&gpio_device::list>(&gpio_devices)) {
        if (gdev.mockdev)
            continue;
        // Dropped around the call because gpiochip_sysfs_register takes a mutex and may sleep.
        spin_unlock_irqrestore(&gpio_lock, flags);
        status = gpiochip_sysfs_register(&gdev);
        flags = spin_lock_irqsave(&gpio_lock);
    }
    spin_unlock_irqrestore(&gpio_lock, flags);
    return status;
}
// Comes after the core_initcall gpiolib_dev_init, so chips set up there found no class yet.
postcore_initcall(gpiolib_sysfs_init);

}  // namespace

int gpiod_export(gpio_desc* desc, bool direction_may_change)
{
    return __gpiod_export(desc, direction_may_change, nullptr);
}

int gpio_export_with_name(gpio_desc* desc, bool direction_may_change, const char* name)
{
    return __gpiod_export(desc, direction_may_change, name);
}

void gpiod_unexport(gpio_desc* desc)
{
    if (IS_ERR_OR_NULL(desc)) {
        pr_warn("%s: invalid GPIO\n", __func__);
        return;
    }
    device* dev;
    gpio_export_data* data;
    {
        mutex_guard guard(&sysfs_lock);
        if (!desc_test(desc, DESC_EXPORTED))
            return;
        // The lookup returns a reference, which keeps dev valid past device_unregister until
        // put_device below.
        dev = class_find_device(&gpio_class, nullptr, desc, match_export);
        if (!dev)
            return;
        data = export_data(dev);
        desc_clear(desc, DESC_EXPORTED);
        // Waits for running attribute handlers, which take data->mutex, so holding that mutex here
        // would deadlock.
        device_unregister(dev);
        // With the device gone no handler can request the interrupt again.
        if (data->irq_flags)
            gpio_sysfs_free_irq(data);
    }
    put_device(dev);
    // Freed last, when neither an attribute handler nor the interrupt handler can reach it.
    kfree(data);
}

int gpiod_export_link(device* dev, const char* name, gpio_desc* desc)
{
    if (IS_ERR_OR_NULL(desc)) {
        pr_warn("%s: invalid GPIO\n", __func__);
        return -EINVAL;
    }
    if (!desc_test(desc, DESC_EXPORTED))
        return -ENODEV;
    device* cdev = class_find_device(&gpio_class, nullptr, desc, match_export);
    if (!cdev)
        return -ENODEV;
    int ret = sysfs_create_link(&dev->kobj, &cdev->kobj, name);
    put_device(cdev);
    return ret;
}

int gpiochip_sysfs_register(gpio_device* gdev)
{
    // Not an error: gpiolib_sysfs_init comes back later for listed chips that have no mockdev.
    if (!class_is_registered(&gpio_class))
        return 0;
    gpio_chip* gc = gdev->chip;
    device* parent = gc && gc->parent ? gc->parent : &gdev->dev;
    device* dev = device_create_with_groups(&gpio_class, parent, MKDEV(0, 0), gdev, gpiochip_groups, "gpiochip%d",
                                            gdev->base);
    if (IS_ERR(dev))
        return int(PTR_ERR(dev));
    // Storing mockdev is what opens the chip to __gpiod_export, which checks it under the same
    // lock.
    mutex_guard guard(&sysfs_lock);
    gdev->mockdev = dev;
    return 0;
}

void gpiochip_sysfs_unregister(gpio_device* gdev)
{
    {
        // Clearing mockdev under the lock stops new exports before the lines are walked. The lock
        // is released before that walk because gpiod_unexport takes it itself.
        mutex_guard guard(&sysfs_lock);
        if (!gdev->mockdev)
            return;
        device_unregister(gdev->mockdev);
        gdev->mockdev = nullptr;
    }
    // The lines user space exported go with the chip.
    for (unsigned i = 0; i < gdev->ngpio; i++) {
        gpio_desc* desc = &gdev->descs[i];
        // Exports by kernel code lack this flag and are left to their owners. The atomic clear
        // settles a race with a write to "unexport", so the line is freed once.
        if (test_and_clear_bit(DESC_SYSFS, &desc->flags)) {
            gpiod_unexport(desc);
            gpiod_free(desc);
        }
    }
}

}  // namespace orvek
