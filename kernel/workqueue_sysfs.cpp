// The sysfs view of the workqueues: the "workqueue" directory with the
// global unbound CPU mask, and one directory per workqueue created with
// WQ_SYSFS holding its limit and, for unbound ones, its attributes.
//
// TODO(interim): the "workqueue" bus, its root device and the workqueue
// devices are plain kobjects in the driver core's /sys/devices/virtual (no
// bus directory, no uevents) until they are registered as a virtual
// subsystem and its devices.
#include <orvek/bitmap.h>
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/kobject.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/sysfs.h>

#include "workqueue_internal.h"

namespace orvek {

struct wq_device {
    workqueue* wq;
    kobject kobj;
};

namespace {

kobject* wq_subsys_root;

workqueue* dev_to_wq(kobject* kobj) { return container_of(kobj, wq_device, kobj)->wq; }

ssize_t per_cpu_show(kobject* kobj, kobj_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", !(dev_to_wq(kobj)->flags & WQ_UNBOUND));
}

ssize_t max_active_show(kobject* kobj, kobj_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", dev_to_wq(kobj)->saved_max_active);
}

ssize_t max_active_store(kobject* kobj, kobj_attribute*, const char* buf, size_t count)
{
    int val;
    if (sscanf(buf, "%d", &val) != 1 || val <= 0)
        return -EINVAL;
    workqueue_set_max_active(dev_to_wq(kobj), val);
    return ssize_t(count);
}

// Every attribute write: a copy of the attributes with one field changed,
// applied whole.
template <typename Change>
ssize_t wq_attr_store(workqueue* wq, size_t count, Change change)
{
    mutex_lock(&wq_pool_mutex);
    workqueue_attrs* attrs = alloc_workqueue_attrs();
    int ret = -ENOMEM;
    if (attrs) {
        copy_workqueue_attrs(attrs, wq->unbound_attrs);
        ret = change(attrs);
        if (!ret)
            ret = apply_workqueue_attrs_locked(wq, attrs);
    }
    mutex_unlock(&wq_pool_mutex);
    free_workqueue_attrs(attrs);
    return ret ? ret : ssize_t(count);
}

ssize_t nice_show(kobject* kobj, kobj_attribute*, char* buf)
{
    workqueue* wq = dev_to_wq(kobj);
    mutex_lock(&wq->mutex);
    ssize_t n = sysfs_emit(buf, "%d\n", wq->unbound_attrs->nice);
    mutex_unlock(&wq->mutex);
    return n;
}

ssize_t nice_store(kobject* kobj, kobj_attribute*, const char* buf, size_t count)
{
    return wq_attr_store(dev_to_wq(kobj), count, [buf](workqueue_attrs* attrs) {
        int nice;
        if (sscanf(buf, "%d", &nice) != 1 || nice < -20 || nice > 19)
            return -EINVAL;
        attrs->nice = nice;
        return 0;
    });
}

ssize_t cpumask_show(kobject* kobj, kobj_attribute*, char* buf)
{
    workqueue* wq = dev_to_wq(kobj);
    mutex_lock(&wq->mutex);
    ssize_t n = sysfs_emit(buf, "%*pb\n", int(NR_CPUS), wq->unbound_attrs->cpumask.bits);
    mutex_unlock(&wq->mutex);
    return n;
}

ssize_t cpumask_store(kobject* kobj, kobj_attribute*, const char* buf, size_t count)
{
    return wq_attr_store(dev_to_wq(kobj), count, [buf, count](workqueue_attrs* attrs) {
        cpumask mask = {};
        int ret = bitmap_parse(buf, unsigned(count), mask.bits, int(NR_CPUS));
        if (ret)
            return ret;
        attrs->cpumask = mask;
        return 0;
    });
}

ssize_t affinity_scope_show(kobject* kobj, kobj_attribute*, char* buf)
{
    workqueue* wq = dev_to_wq(kobj);
    mutex_lock(&wq->mutex);
    ssize_t n;
    if (wq->unbound_attrs->affn_scope == WQ_AFFN_DFL)
        n = sysfs_emit(buf, "%s (%s)\n", wq_affn_names[WQ_AFFN_DFL], wq_affn_names[wq_affn_dfl]);
    else
        n = sysfs_emit(buf, "%s\n", wq_affn_scope_name(wq->unbound_attrs->affn_scope));
    mutex_unlock(&wq->mutex);
    return n;
}

ssize_t affinity_scope_store(kobject* kobj, kobj_attribute*, const char* buf, size_t count)
{
    int affn = parse_affn_scope(buf);
    if (affn < 0)
        return affn;
    return wq_attr_store(dev_to_wq(kobj), count, [affn](workqueue_attrs* attrs) {
        attrs->affn_scope = affn;
        return 0;
    });
}

ssize_t affinity_strict_show(kobject* kobj, kobj_attribute*, char* buf)
{
    return sysfs_emit(buf, "%d\n", dev_to_wq(kobj)->unbound_attrs->affn_strict);
}

ssize_t affinity_strict_store(kobject* kobj, kobj_attribute*, const char* buf, size_t count)
{
    int v;
    if (sscanf(buf, "%d", &v) != 1)
        return -EINVAL;
    return wq_attr_store(dev_to_wq(kobj), count, [v](workqueue_attrs* attrs) {
        attrs->affn_strict = v != 0;
        return 0;
    });
}

kobj_attribute wq_per_cpu_attr = {{"per_cpu", 0444}, per_cpu_show, nullptr};
kobj_attribute wq_max_active_attr = {{"max_active", 0644}, max_active_show, max_active_store};
kobj_attribute wq_sysfs_unbound_attrs[] = {
    {{"nice", 0644}, nice_show, nice_store},
    {{"cpumask", 0644}, cpumask_show, cpumask_store},
    {{"affinity_scope", 0644}, affinity_scope_show, affinity_scope_store},
    {{"affinity_strict", 0644}, affinity_strict_show, affinity_strict_store},
};

ssize_t wq_unbound_cpumask_show(kobject*, kobj_attribute*, char* buf)
{
    mutex_lock(&wq_pool_mutex);
    ssize_t n = sysfs_emit(buf, "%*pb\n", int(NR_CPUS), wq_unbound_cpumask.bits);
    mutex_unlock(&wq_pool_mutex);
    return n;
}

ssize_t wq_unbound_cpumask_store(kobject*, kobj_attribute*, const char* buf, size_t count)
{
    cpumask mask = {};
    int ret = bitmap_parse(buf, unsigned(count), mask.bits, int(NR_CPUS));
    if (!ret)
        ret = workqueue_set_unbound_cpumask(&mask);
    return ret ? ret : ssize_t(count);
}

kobj_attribute wq_sysfs_cpumask_attr = {{"cpumask", 0644}, wq_unbound_cpumask_show, wq_unbound_cpumask_store};

void wq_device_release(kobject* kobj) { kfree(container_of(kobj, wq_device, kobj)); }

const kobj_type wq_device_ktype = {
    .release = wq_device_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_groups = nullptr,
};

int wq_sysfs_init()
{
    kobject* virt = virtual_device_parent(nullptr);
    wq_subsys_root = virt ? kobject_create_and_add("workqueue", virt) : nullptr;
    if (!wq_subsys_root)
        return -ENOMEM;
    return sysfs_create_file(wq_subsys_root, &wq_sysfs_cpumask_attr.attr);
}
core_initcall(wq_sysfs_init);

}  // namespace

int workqueue_sysfs_register(workqueue* wq)
{
    // Ordered workqueues may not expose their limit.
    if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
        return -EINVAL;
    if (!wq_subsys_root)
        return -ENOENT;
    auto* wq_dev = static_cast<wq_device*>(kzalloc(sizeof(wq_device), GFP_KERNEL));
    if (!wq_dev)
        return -ENOMEM;
    wq_dev->wq = wq;
    wq->wq_dev = wq_dev;
    int ret = kobject_init_and_add(&wq_dev->kobj, &wq_device_ktype, wq_subsys_root, "%s", wq->name);
    if (!ret)
        ret = sysfs_create_file(&wq_dev->kobj, &wq_per_cpu_attr.attr);
    if (!ret)
        ret = sysfs_create_file(&wq_dev->kobj, &wq_max_active_attr.attr);
    if (!ret && (wq->flags & WQ_UNBOUND)) {
        for (kobj_attribute& a : wq_sysfs_unbound_attrs) {
            ret = sysfs_create_file(&wq_dev->kobj, &a.attr);
            if (ret)
                break;
        }
    }
    if (ret) {
        wq->wq_dev = nullptr;
        kobject_del(&wq_dev->kobj);
        kobject_put(&wq_dev->kobj);
        return ret;
    }
    return 0;
}

void workqueue_sysfs_unregister(workqueue* wq)
{
    wq_device* wq_dev = wq->wq_dev;
    if (!wq_dev)
        return;
    wq->wq_dev = nullptr;
    kobject_del(&wq_dev->kobj);
    kobject_put(&wq_dev->kobj);
}

}  // namespace orvek
