// Driver records: registration on their bus, attribute files and groups,
// iteration over the bound devices, and bus-held override texts.
#include "base.h"

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

device* next_bound_device(klist_iter* i)
{
    klist_node* n = klist_next(i);
    return n ? container_of(n, device_internal, knode_driver)->device : nullptr;
}

}  // namespace

int driver_register(device_driver* drv)
{
    if (!bus_is_registered(drv->bus)) {
        pr_err("Driver '%s' was unable to register with bus_type '%s' because the bus was not initialized.\n",
               drv->name, drv->bus->name);
        return -EINVAL;
    }
    if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
        (drv->bus->shutdown && drv->shutdown))
        pr_warn("Driver '%s' needs updating - please use bus_type methods\n", drv->name);
    if (driver_find(drv->name, drv->bus)) {
        pr_err("Error: Driver '%s' is already registered, aborting...\n", drv->name);
        return -EBUSY;
    }
    int ret = bus_add_driver(drv);
    if (ret)
        return ret;
    ret = driver_add_groups(drv, drv->groups);
    if (ret) {
        bus_remove_driver(drv);
        return ret;
    }
    kobject_uevent(&drv->p->kobj, KOBJ_ADD);
    deferred_probe_extend_timeout();
    return 0;
}

void driver_unregister(device_driver* drv)
{
    if (!drv || !drv->p) {
        WARN(1, "Unexpected driver unregister!\n");
        return;
    }
    driver_remove_groups(drv, drv->groups);
    bus_remove_driver(drv);
    drv->p = nullptr;
}

int driver_create_file(const device_driver* drv, const driver_attribute* attr)
{
    if (!drv)
        return -EINVAL;
    return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(const device_driver* drv, const driver_attribute* attr)
{
    if (drv)
        sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

int driver_add_groups(const device_driver* drv, const attribute_group** groups)
{
    return sysfs_create_groups(&drv->p->kobj, groups);
}

void driver_remove_groups(const device_driver* drv, const attribute_group** groups)
{
    sysfs_remove_groups(&drv->p->kobj, groups);
}

int driver_for_each_device(device_driver* drv, device* start, void* data, int (*fn)(device* dev, void* data))
{
    if (!drv || !drv->p)
        return -EINVAL;
    klist_iter i;
    klist_iter_init_node(&drv->p->klist_devices, &i, start && start->internal ? &start->internal->knode_driver : nullptr);
    int error = 0;
    device* dev;
    while (!error && (dev = next_bound_device(&i)))
        error = fn(dev, data);
    klist_iter_exit(&i);
    return error;
}

device* driver_find_device(const device_driver* drv, device* start, const void* data,
                           int (*match)(device* dev, const void* data))
{
    if (!drv || !drv->p)
        return nullptr;
    klist_iter i;
    klist_iter_init_node(&drv->p->klist_devices, &i, start && start->internal ? &start->internal->knode_driver : nullptr);
    device* dev;
    while ((dev = next_bound_device(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    return dev;
}

int driver_set_override(device* dev, const char** override, const char* s, size_t len)
{
    if (!override || !s || len >= SYSFS_BUF_SIZE - 1)
        return -EINVAL;
    if (const void* nul = memchr(s, 0, len))
        len = size_t(static_cast<const char*>(nul) - s);
    const char* old;
    if (!len) {
        device_lock(dev);
        old = *override;
        *override = nullptr;
        device_unlock(dev);
        kfree(const_cast<char*>(old));
        return 0;
    }
    const char* cp = static_cast<const char*>(memchr(s, '\n', len));
    if (cp)
        len = size_t(cp - s);
    char* new_override = kmemdup_nul(s, len, GFP_KERNEL);
    if (!new_override)
        return -ENOMEM;
    device_lock(dev);
    old = *override;
    if (cp != s) {
        *override = new_override;
    } else {
        kfree(new_override);
        *override = nullptr;
    }
    device_unlock(dev);
    kfree(const_cast<char*>(old));
    return 0;
}

}  // namespace orvek
