// The misc devices of major 10: registration with fixed or allocated minors,
// the open that routes to the driver's operations, and /proc/misc.
#include <orvek/bug.h>
#include <orvek/cdev.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/gfp.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/kdev_t.h>
#include <orvek/kmod.h>
#include <orvek/miscdevice.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/string.h>

#include "misc.h"

namespace orvek {

namespace {

// Newest first. misc_mtx guards the list, the minors and every open; a
// driver's open runs with it held.
LIST_HEAD(misc_list);
DEFINE_MUTEX(misc_mtx);
// Every minor in use, fixed and allocated.
DEFINE_IDA(misc_minors_ida);

// Has to stay above MISC_AUTO_MINOR: misc_deregister picks the minors to reset by that comparison.
constexpr unsigned MISC_DYNAMIC_MINOR_FIRST = 256;

void* misc_seq_start(seq_file*, loff_t* pos)
{
    // The lock outlives this call and covers the whole walk. seq_file calls misc_seq_stop even
    // when start returns null, so the unlock there always pairs with it.
    mutex_lock(&misc_mtx);
    return seq_list_start(&misc_list, *pos);
}

void* misc_seq_next(seq_file*, void* v, loff_t* pos) { return seq_list_next(v, &misc_list, pos); }

void misc_seq_stop(seq_file*, void*) { mutex_unlock(&misc_mtx); }

int misc_seq_show(seq_file* seq, void* v)
{
    const misc_device* p = list_entry(static_cast<list_head*>(v), misc_device, list);
    seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
    return 0;
}

const seq_operations misc_seq_ops = {
    .start = misc_seq_start,
    .stop = misc_seq_stop,
    .next = misc_seq_next,
    .show = misc_seq_show,
};

// The registered device with this minor and a reference on its operations.
misc_device* misc_find_locked(int minor, const file_operations** fops)
{
    for (misc_device& c : list_entries<&misc_device::list>(&misc_list)) {
        if (c.minor != minor)
            continue;
        // Fails when the driver's module is on its way out; the caller then sees the minor as
        // unserved. On success the module reference passes to the caller along with the
        // operations.
        if (c.fops && try_module_get(c.fops->owner)) {
            *fops = c.fops;
            return &c;
        }
        return nullptr;
    }
    return nullptr;
}

char* misc_devnode(const device* dev, umode_t* mode)
{
    // The record that misc_register handed to device_create_with_groups as driver data.
    const auto* c = static_cast<const misc_device*>(dev_get_drvdata(dev));
    if (mode && c->mode)
        *mode = c->mode;
    if (c->nodename)
        return kstrdup(c->nodename, GFP_KERNEL);
    return nullptr;
}

const device_class misc_class = {
    .name = "misc",
    .devnode = misc_devnode,
};

// Only the entry point for major 10: misc_open swaps these operations for the driver's own on each
// successful lookup.
const file_operations misc_fops = {
    .open = misc_open,
    .llseek = noop_llseek,
};

}  // namespace

int misc_open(inode* ino, file* filp)
{
    int minor = int(MINOR(ino->i_rdev));
    const file_operations* new_fops = nullptr;
    mutex_lock(&misc_mtx);
    misc_device* c = misc_find_locked(minor, &new_fops);
    if (!c && minor < MISC_AUTO_MINOR) {
        // A driver for a fixed minor may be a module not loaded yet.
        mutex_unlock(&misc_mtx);
        // The mutex is dropped around the load because a module's init that calls misc_register
        // takes it too and would deadlock. The list may have changed meanwhile, so the second
        // lookup decides, not the result of the request.
        request_module("char-major-%d-%d", int(MISC_MAJOR), minor);
        mutex_lock(&misc_mtx);
        c = misc_find_locked(minor, &new_fops);
    }
    int err = -ENODEV;
    if (c) {
        // Set before the driver's open runs, so that open can find its own record.
        filp->private_data = c;
        if (filp->f_op)
            module_put(filp->f_op->owner);
        // The reference taken in misc_find_locked now belongs to filp, and stays with it even if
        // the driver's open fails.
        filp->f_op = new_fops;
        err = filp->f_op->open ? filp->f_op->open(ino, filp) : 0;
    }
    mutex_unlock(&misc_mtx);
    return err;
}

int misc_register(misc_device* misc)
{
    // Remembered now because the minor is overwritten below and the failure path needs to know.
    const bool is_dynamic = misc->minor == MISC_AUTO_MINOR;
    // Done before any failure can return, so that misc_deregister on a record that failed to
    // register finds an empty list and stops.
    INIT_LIST_HEAD(&misc->list);
    mutex_guard guard(&misc_mtx);
    if (is_dynamic) {
        // Both ends are inclusive. Any failure, lack of memory included, is reported as -EBUSY.
        int i = ida_alloc_range(&misc_minors_ida, MISC_DYNAMIC_MINOR_FIRST, unsigned(MINORMASK), GFP_KERNEL);
        if (i < 0)
            return -EBUSY;
        misc->minor = i;
    } else {
        // A minor beyond the device number's 20 bits would name another
        // major's device.
        if (misc->minor < 0 || dev_t(misc->minor) > MINORMASK)
            return -EINVAL;
        for (misc_device& c : list_entries<&misc_device::list>(&misc_list))
            if (c.minor == misc->minor)
                return -EBUSY;
        // Equal ends claim exactly this minor or fail, so 130 asks for the range 130 to 130.
        if (ida_alloc_range(&misc_minors_ida, unsigned(misc->minor), unsigned(misc->minor), GFP_KERNEL) < 0)
            return -EBUSY;
    }
    dev_t dev = MKDEV(MISC_MAJOR, unsigned(misc->minor));
    // The device appears before the record is listed, but an open arriving in between waits on
    // misc_mtx and then finds it. The name goes through "%s" so that a percent sign in it is not
    // taken as a format.
    device* d = device_create_with_groups(&misc_class, misc->parent, dev, misc, misc->groups, "%s", misc->name);
    if (IS_ERR(d)) {
        ida_free(&misc_minors_ida, unsigned(misc->minor));
        // Back to the request value, so that a retry allocates again instead of insisting on the
        // minor just freed.
        if (is_dynamic)
            misc->minor = MISC_AUTO_MINOR;
        misc->this_device = nullptr;
        return int(PTR_ERR(d));
    }
    misc->this_device = d;
    list_add(&misc->list, &misc_list);
    return 0;
}

void misc_deregister(misc_device* misc)
{
    // A record never registered may still be all zeroes.
    if (WARN_ON(!misc->list.next || list_empty(&misc->list)))
        return;
    mutex_guard guard(&misc_mtx);
    // Leaves the entry empty, so a second deregistration ends at the check above.
    list_del_init(&misc->list);
    device_destroy(&misc_class, MKDEV(MISC_MAJOR, unsigned(misc->minor)));
    ida_free(&misc_minors_ida, unsigned(misc->minor));
    // Comes last, since the device number and the freed minor are both taken from this field.
    if (misc->minor > MISC_AUTO_MINOR)
        misc->minor = MISC_AUTO_MINOR;
}

int misc_init()
{
    proc_dir_entry* misc_proc_file = proc_create_seq_private("misc", 0, nullptr, &misc_seq_ops, 0, nullptr);
    int err = class_register(&misc_class);
    if (err)
        goto fail_remove;
    // Claims all 2^20 minors, so that allocated ones from 256 up also reach misc_open.
    err = __register_chrdev(MISC_MAJOR, 0, unsigned(MINORMASK) + 1, "misc", &misc_fops);
    if (err < 0)
        goto fail_printk;
    return 0;
// Undoes the steps in reverse and falls through to the next label.
fail_printk:
    pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
    class_unregister(&misc_class);
fail_remove:
    // A missing /proc/misc does not stop start-up, so there may be nothing to remove.
    if (misc_proc_file)
        remove_proc_entry("misc", nullptr);
    return err;
}
subsys_initcall(misc_init);

EXPORT_SYMBOL(misc_register);
EXPORT_SYMBOL(misc_deregister);

}  // namespace orvek
