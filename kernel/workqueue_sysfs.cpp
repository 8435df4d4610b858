// The sysfs view of the workqueues: the "workqueue" directory with the
// global unbound CPU mask, and one directory per workqueue created with
// WQ_SYSFS holding its limit and, for unbound ones, its attributes.
#include <orvek/bitmap.h>
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/kobject.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/sysfs.h>

#include "workqueue_internal.h"

namespace orvek {

// Ties a workqueue to the device that represents it in sysfs; the callbacks get back from the
// device to the workqueue through dev_to_wq. Reads print the current settings, while writes to the
// attributes of unbound workqueues go through wq_attr_store, which edits a private copy and
// applies it under wq_pool_mutex. wq_sysfs_init registers the bus and the global mask file, and
// workqueue_sysfs_register then adds one device per workqueue. The structure belongs to the
// device's reference count and is freed by wq_device_release, so error paths drop the device
// instead of freeing the memory.
struct wq_device {
    workqueue* wq;
    device dev;
};

namespace {

// Works only for devices embedded in a wq_device, not for the bus root, whose cpumask callbacks
// therefore ignore their device.
workqueue* dev_to_wq(device* dev) { return container_of(dev, wq_device, dev)->wq; }

ssize_t per_cpu_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", !(dev_to_wq(dev)->flags & WQ_UNBOUND));
}

ssize_t max_active_show(device* dev, device_attribute*, char* buf)
{
    // Shows the saved limit, not the max_active values of the individual pool_workqueues.
    return sysfs_emit(buf, "%d\n", dev_to_wq(dev)->saved_max_active);
}

ssize_t max_active_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    int val;
    // Zero is refused as well as negative numbers, so a limit set here is at least 1.
    if (sscanf(buf, "%d", &val) != 1 || val <= 0)
        return -EINVAL;
    workqueue_set_max_active(dev_to_wq(dev), val);
    return ssize_t(count);
}

// Every attribute write: a copy of the attributes with one field changed,
// applied whole.
template <typename Change>
ssize_t wq_attr_store(workqueue* wq, size_t count, Change change)
{
    // Held from the copy to the apply. Otherwise a write of nice and one of cpumask could start
    // from the same old attributes, and the later apply would undo the earlier one.
    mutex_lock(&wq_pool_mutex);
    workqueue_attrs* attrs = alloc_workqueue_attrs();
    int ret = -ENOMEM;
    if (attrs) {
        copy_workqueue_attrs(attrs, wq->unbound_attrs);
        // A nonzero result from the callback skips the apply and goes back to the writer as the
        // error, leaving the workqueue as it was.
        ret = change(attrs);
        if (!ret)
            ret = apply_workqueue_attrs_locked(wq, attrs);
    }
    mutex_unlock(&wq_pool_mutex);
    free_workqueue_attrs(attrs);
    // Returning the full count tells the writer that all of its input was consumed.
    return ret ? ret : ssize_t(count);
}

ssize_t nice_show(device* dev, device_attribute*, char* buf)
{
    workqueue* wq = dev_to_wq(dev);
    mutex_guard guard(&wq->mutex);
    ssize_t n = sysfs_emit(buf, "%d\n", wq->unbound_attrs->nice);
    return n;
}

ssize_t nice_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    return wq_attr_store(dev_to_wq(dev), count, [buf](workqueue_attrs* attrs) {
        int nice;
        // The accepted values are the usual nice range, both ends included.
        if (sscanf(buf, "%d", &nice) != 1 || nice < -20 || nice > 19)
            return -EINVAL;
        attrs->nice = nice;
        return 0;
    });
}

ssize_t cpumask_show(device* dev, device_attribute*, char* buf)
{
    workqueue* wq = dev_to_wq(dev);
    mutex_guard guard(&wq->mutex);
    ssize_t n = sysfs_emit(buf, "%*pb\n", int(NR_CPUS), wq->unbound_attrs->cpumask.bits);
    return n;
}

ssize_t cpumask_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    return wq_attr_store(dev_to_wq(dev), count, [buf, count](workqueue_attrs* attrs) {
        // Parsed into a local mask, so the attributes change only when the whole input was valid.
        cpumask mask = {};
        int ret = bitmap_parse(buf, unsigned(count), mask.bits, int(NR_CPUS));
        if (ret)
            return ret;
        attrs->cpumask = mask;
        return 0;
    });
}

ssize_t affinity_scope_show(device* dev, device_attribute*, char* buf)
{
    workqueue* wq = dev_to_wq(dev);
    mutex_guard guard(&wq->mutex);
    ssize_t n;
    // The default scope stands for another one, so the name of the scope it currently resolves to
    // follows in parentheses.
    if (wq->unbound_attrs->affn_scope == WQ_AFFN_DFL)
        n = sysfs_emit(buf, "%s (%s)\n", wq_affn_names[WQ_AFFN_DFL], wq_affn_names[wq_affn_dfl]);
    else
        n = sysfs_emit(buf, "%s\n", wq_affn_scope_name(wq->unbound_attrs->affn_scope));
    return n;
}

ssize_t affinity_scope_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    // Parsed before wq_attr_store is entered, so an unknown name fails without taking the mutex or
    // allocating.
    int affn = parse_affn_scope(buf);
    if (affn < 0)
        return affn;
    return wq_attr_store(dev_to_wq(dev), count, [affn](workqueue_attrs* attrs) {
        attrs->affn_scope = affn;
        return 0;
    });
}

ssize_t affinity_strict_show(device* dev, device_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", dev_to_wq(dev)->unbound_attrs->affn_strict);
}

ssize_t affinity_strict_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    int v;
    if (sscanf(buf, "%d", &v) != 1)
        return -EINVAL;
    return wq_attr_store(dev_to_wq(dev), count, [v](workqueue_attrs* attrs) {
        // Any nonzero number turns strictness on: writing 5 reads back as 1.
        attrs->affn_strict = v != 0;
        return 0;
    });
}

// Read-only, hence no store callback: whether a workqueue is per-CPU follows from its WQ_UNBOUND
// flag.
device_attribute wq_per_cpu_attr = {{"per_cpu", 0444}, per_cpu_show, nullptr};
device_attribute wq_max_active_attr = {{"max_active", 0644}, max_active_show, max_active_store};
// The null entry ends the array; a new attribute has to go before it.
attribute* wq_sysfs_attrs[] = {&wq_per_cpu_attr.attr, &wq_max_active_attr.attr, nullptr};
const attribute_group wq_sysfs_group = {.attrs = wq_sysfs_attrs};
const attribute_group* wq_sysfs_groups[] = {&wq_sysfs_group, nullptr};

// Kept out of the bus-wide group because per-CPU workqueues must not show these files.
// workqueue_sysfs_register creates them one by one, for unbound workqueues.
const device_attribute wq_sysfs_unbound_attrs[] = {
    {{"nice", 0644}, nice_show, nice_store},
    {{"cpumask", 0644}, cpumask_show, cpumask_store},
    {{"affinity_scope", 0644}, affinity_scope_show, affinity_scope_store},
    {{"affinity_strict", 0644}, affinity_strict_show, affinity_strict_store},
};

ssize_t wq_unbound_cpumask_show(device*, device_attribute*, char* buf)
{
    mutex_guard guard(&wq_pool_mutex);
    ssize_t n = sysfs_emit(buf, "%*pb\n", int(NR_CPUS), wq_unbound_cpumask.bits);
    return n;
}

// Replaces the mask used for unbound workqueues in general, unlike cpumask_store, which changes
// the attributes of one workqueue.
ssize_t wq_unbound_cpumask_store(device*, device_attribute*, const char* buf, size_t count)
{
    cpumask mask = {};
    int ret = bitmap_parse(buf, unsigned(count), mask.bits, int(NR_CPUS));
    if (!ret)
        ret = workqueue_set_unbound_cpumask(&mask);
    return ret ? ret : ssize_t(count);
}

device_attribute wq_sysfs_cpumask_attr = {{"cpumask", 0644}, wq_unbound_cpumask_show, wq_unbound_cpumask_store};

// Every registered workqueue is a device on this virtual bus, with the
// attributes every workqueue has.
bus_type wq_subsys = {.name = "workqueue", .dev_groups = wq_sysfs_groups};

// Runs when the last reference to the device is dropped, which may be later than device_unregister
// if someone still holds one.
void wq_device_release(device* dev) { kfree(container_of(dev, wq_device, dev)); }

int wq_sysfs_init()
{
    int ret = subsys_virtual_register(&wq_subsys, nullptr);
    if (ret)
        return ret;
    // The root comes with a reference of its own, which is dropped once the file has been created.
    device* root = bus_get_dev_root(&wq_subsys);
    if (root) {
        ret = device_create_file(root, &wq_sysfs_cpumask_attr);
        put_device(root);
    }
    return ret;
}
core_initcall(wq_sysfs_init);

}  // namespace

int workqueue_sysfs_register(workqueue* wq)
{
    // Ordered workqueues may not expose their limit.
    if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
        return -EINVAL;
    auto* wq_dev = static_cast<wq_device*>(kzalloc(sizeof(wq_device), GFP_KERNEL));
    if (!wq_dev)
        return -ENOMEM;
    wq->wq_dev = wq_dev;
    // Has to be set before device_register: the files can be opened as soon as the device exists,
    // and their callbacks follow this pointer.
    wq_dev->wq = wq;
    wq_dev->dev.bus = &wq_subsys;
    // Also needed before registration, because the failure path below relies on it to free the
    // structure.
    wq_dev->dev.release = wq_device_release;
    // The name goes through "%s" so that a percent sign in it is not taken as a format.
    dev_set_name(&wq_dev->dev, "%s", wq->name);
    // The "add" event goes out once the attributes are all there.
    kobject_set_uevent_suppress(&wq_dev->dev.kobj, true);
    int ret = device_register(&wq_dev->dev);
    if (ret) {
        // Even a failed device_register leaves a reference to drop. The release callback then
        // frees wq_dev, so a kfree here would free it twice.
        put_device(&wq_dev->dev);
        wq->wq_dev = nullptr;
        return ret;
    }
    if (wq->flags & WQ_UNBOUND) {
        for (const device_attribute& a : wq_sysfs_unbound_attrs) {
            ret = device_create_file(&wq_dev->dev, &a);
            if (ret) {
                // Removes the device along with the files created so far and drops its reference.
                // Clearing wq->wq_dev afterwards makes a later workqueue_sysfs_unregister do
                // nothing.
                device_unregister(&wq_dev->dev);
                wq->wq_dev = nullptr;
                return ret;
            }
        }
    }
    kobject_set_uevent_suppress(&wq_dev->dev.kobj, false);
    kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
    return 0;
}

void workqueue_sysfs_unregister(workqueue* wq)
{
    // Null for a workqueue that was never registered or whose registration failed.
    wq_device* wq_dev = wq->wq_dev;
    if (!wq_dev)
        return;
    // Cleared first, since device_unregister may free the structure; only the local pointer is
    // used from here on.
    wq->wq_dev = nullptr;
    device_unregister(&wq_dev->dev);
}

EXPORT_SYMBOL(workqueue_sysfs_register);

}  // namespace orvek
