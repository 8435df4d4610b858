// The debugfs file "gpio": every registered chip with its number range,
// parent, label and sleeping, then its lines (the chip's own listing, or
// each requested line with its direction, level, interrupt use and
// polarity, and each free line that has a name). Chips after the first are
// set off by an empty line.
//
// The walk holds gpio_lock only while it moves between devices, and a
// reference on the device it stands on; a listed chip is kept from removal
// by its device's sem while its lines are read.
#include "gpiolib.h"

#include <orvek/debugfs.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/rwsem.h>
#include <orvek/seq_file.h>

namespace orvek {
namespace {

// The prefix of the next chip's header, kept as the file's private data.
char no_prefix[] = "";
char newline_prefix[] = "\n";

void gpiolib_dbg_show(seq_file* s, gpio_device* gdev)
{
    gpio_chip* gc = gdev->chip;
    for (unsigned i = 0; i < gdev->ngpio; i++) {
        gpio_desc* desc = &gdev->descs[i];
        int gpio = gdev->base + int(i);
        if (!desc_test(desc, DESC_REQUESTED)) {
            if (desc->name)
                seq_printf(s, " gpio-%-3d (%-20.20s)\n", gpio, desc->name);
            continue;
        }
        (void)gpiod_get_direction(desc);
        bool is_out = desc_test(desc, DESC_IS_OUT);
        int value = gc->get ? gc->get(gc, i) : -EIO;
        const char* label = desc->label ? desc->label : "";
        seq_printf(s, " gpio-%-3d (%-20.20s|%-20.20s) %s %s %s%s\n", gpio, desc->name ? desc->name : "", label,
                   is_out ? "out" : "in ", value >= 0 ? (value ? "hi" : "lo") : "?  ",
                   desc_test(desc, DESC_USED_AS_IRQ) ? "IRQ " : "",
                   desc_test(desc, DESC_ACTIVE_LOW) ? "ACTIVE LOW" : "");
    }
}

void* gpiolib_seq_start(seq_file* s, loff_t* pos)
{
    s->private_ = no_prefix;
    loff_t index = *pos;
    spin_irqsave_guard guard(&gpio_lock);
    for (gpio_device& gdev : list_entries<&gpio_device::list>(&gpio_devices))
        if (index-- == 0)
            return gpio_device_get(&gdev);
    return nullptr;
}

void* gpiolib_seq_next(seq_file* s, void* v, loff_t* pos)
{
    auto* gdev = static_cast<gpio_device*>(v);
    gpio_device* next = nullptr;
    {
        spin_irqsave_guard guard(&gpio_lock);
        if (!list_is_last(&gdev->list, &gpio_devices))
            next = gpio_device_get(list_next_entry(gdev, list));
    }
    gpio_device_put(gdev);
    s->private_ = newline_prefix;
    ++*pos;
    return next;
}

void gpiolib_seq_stop(seq_file*, void* v)
{
    if (v)
        gpio_device_put(static_cast<gpio_device*>(v));
}

int gpiolib_seq_show(seq_file* s, void* v)
{
    auto* gdev = static_cast<gpio_device*>(v);
    const char* prefix = static_cast<const char*>(s->private_);
    rwsem_read_guard guard(&gdev->sem);
    gpio_chip* gc = gdev->chip;
    if (!gc) {
        seq_printf(s, "%s%s: (dangling chip)", prefix, dev_name(&gdev->dev));
        return 0;
    }
    seq_printf(s, "%s%s: GPIOs %d-%d", prefix, dev_name(&gdev->dev), gdev->base, gdev->base + int(gdev->ngpio) - 1);
    if (device* parent = gc->parent)
        seq_printf(s, ", parent: %s/%s", parent->bus ? parent->bus->name : "no-bus", dev_name(parent));
    if (gc->label)
        seq_printf(s, ", %s", gc->label);
    if (gc->can_sleep)
        seq_puts(s, ", can sleep");
    seq_puts(s, ":\n");
    if (gc->dbg_show)
        gc->dbg_show(s, gc);
    else
        gpiolib_dbg_show(s, gdev);
    return 0;
}

const seq_operations gpiolib_sops = {gpiolib_seq_start, gpiolib_seq_stop, gpiolib_seq_next, gpiolib_seq_show};

int gpiolib_open(inode* ino, file* f)
{
    int ret = seq_open(f, &gpiolib_sops);
    if (!ret && ino->i_private)
        static_cast<seq_file*>(f->private_data)->private_ = ino->i_private;
    return ret;
}

const file_operations gpiolib_fops = {
    .open = gpiolib_open, .release = seq_release, .llseek = seq_lseek, .read = seq_read};

__init int gpiolib_debugfs_init()
{
    debugfs_create_file("gpio", 0444, nullptr, nullptr, &gpiolib_fops);
    return 0;
}
subsys_initcall(gpiolib_debugfs_init);

}  // namespace
}  // namespace orvek
