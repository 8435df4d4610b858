// Buses and subsystems: registration with the private subsys_record, the
// bus and driver directories with their files, devices and drivers joining
// and leaving, the bus event chain, iterators, subsystem interfaces and the
// "system" and "virtual" subsystems with their root devices.
#include "base.h"

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/notifier.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>

namespace orvek {

// Ties each bus_type to a subsys_record that is found by walking bus_kset, so an entry point
// typically looks the record up, uses it and drops the reference with subsys_put. A device, driver
// or interface that joins keeps its lookup reference until it leaves, so the record can outlast
// bus_unregister. A device joins in two steps: bus_add_device makes its files and puts it on
// klist_devices, then bus_probe_device looks for a driver and calls the interfaces. bus_add_driver
// lists the driver first and then attaches it to devices already present. buses_init must run
// before the first registration, because lookups find nothing until bus_kset exists.
kset* system_kset;

namespace {

// The parent of all registered buses; its list_lock guards the walk in bus_to_subsys. Null until
// buses_init has run.
kset* bus_kset;

// ---- Bus attributes ----

ssize_t bus_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    auto* bus_attr = container_of(attr, bus_attribute, attr);
    subsys_record* sp = to_subsys_record(kobj);
    // A file without a show function reads as -EIO; the write-only attributes below pass nullptr
    // here. The store side follows the same rule.
    return bus_attr->show ? bus_attr->show(sp->bus, buf) : -EIO;
}

ssize_t bus_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    auto* bus_attr = container_of(attr, bus_attribute, attr);
    subsys_record* sp = to_subsys_record(kobj);
    return bus_attr->store ? bus_attr->store(sp->bus, buf, count) : -EIO;
}

const sysfs_ops bus_sysfs_ops = {.show = bus_attr_show, .store = bus_attr_store};

// Runs when the last reference to the record goes, which may be long after bus_unregister if a
// device or driver still holds one.
void bus_release(kobject* kobj) { kfree(to_subsys_record(kobj)); }

const kobj_type bus_ktype = {.release = bus_release, .sysfs_ops = &bus_sysfs_ops};

// Lets uevents through only for the buses themselves; the "devices" and "drivers" ksets below a
// bus have another type and are filtered out.
int bus_uevent_filter(const kobject* kobj) { return kobj->ktype == &bus_ktype; }

const kset_uevent_ops bus_uevent_ops = {.filter = bus_uevent_filter};

// ---- Driver attributes ----

ssize_t drv_attr_show(kobject* kobj, attribute* attr, char* buf)
{
    auto* drv_attr = container_of(attr, driver_attribute, attr);
    driver_record* dr = to_driver_record(kobj);
    return drv_attr->show ? drv_attr->show(dr->driver, buf) : -EIO;
}

ssize_t drv_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    auto* drv_attr = container_of(attr, driver_attribute, attr);
    driver_record* dr = to_driver_record(kobj);
    return drv_attr->store ? drv_attr->store(dr->driver, buf, count) : -EIO;
}

const sysfs_ops driver_sysfs_ops = {.show = drv_attr_show, .store = drv_attr_store};

// Frees the private record only. The device_driver it points to belongs to whoever registered it.
void driver_release(kobject* kobj) { kfree(to_driver_record(kobj)); }

const kobj_type driver_ktype = {.release = driver_release, .sysfs_ops = &driver_sysfs_ops};

// Steps the iterator and returns null at the end. The iterator holds the device only until the
// next step or klist_iter_exit, so a caller that keeps the pointer longer needs its own reference.
device* next_device(klist_iter* i)
{
    klist_node* n = klist_next(i);
    return n ? container_of(n, device_internal, knode_bus)->device : nullptr;
}

device_driver* next_driver(klist_iter* i)
{
    klist_node* n = klist_next(i);
    return n ? container_of(n, driver_record, knode_bus)->driver : nullptr;
}

// klist calls get when a node is added and put once the node is off the list and no iterator
// stands on it. A walk can therefore finish with a device that is deleted from the list meanwhile.
void klist_devices_get(klist_node* n) { get_device(container_of(n, device_internal, knode_bus)->device); }
void klist_devices_put(klist_node* n) { put_device(container_of(n, device_internal, knode_bus)->device); }

// ---- Files of a bus ----

ssize_t bus_uevent_store(const bus_type* bus, const char* buf, size_t count)
{
    subsys_record* sp = bus_to_subsys(bus);
    if (!sp)
        return -EINVAL;
    int ret = kobject_synth_uevent(&sp->subsys.kobj, buf, count);
    subsys_put(sp);
    return ret ? ret : ssize_t(count);
}

const bus_attribute bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};

// Binds one unbound device of a rescan: 0, or the attach's negative error.
int bus_rescan_one(device* dev)
{
    if (dev->driver)
        return 0;
    // The parent is locked only if there is one and the bus asks for it. The answer is kept in a
    // local so that the unlock below follows the same decision as the lock.
    bool lock_parent = dev->parent && dev->bus->lock_parent;
    if (lock_parent)
        device_lock(dev->parent);
    int ret = device_attach(dev);
    if (lock_parent)
        device_unlock(dev->parent);
    // A positive result must become 0, because bus_for_each_dev stops at the first nonzero value.
    // With 1 from device_attach the helper returns 0 and the rescan goes on; with -ENOMEM it
    // returns -ENOMEM and the remaining devices are not visited.
    return ret < 0 ? ret : 0;
}

int bus_rescan_devices_helper(device* dev, void*) { return bus_rescan_one(dev); }

ssize_t drivers_probe_store(const bus_type* bus, const char* buf, size_t count)
{
    // The lookup returns the device with a reference, which the put_device below gives back.
    device* dev = bus_find_device(bus, nullptr, buf, device_match_name);
    if (!dev)
        return -ENODEV;
    // Every attach error reaches the writer as -EINVAL. A device that is already bound counts as
    // success, as does one for which no driver was found.
    ssize_t err = bus_rescan_one(dev) < 0 ? -EINVAL : ssize_t(count);
    put_device(dev);
    return err;
}

ssize_t drivers_autoprobe_show(const bus_type* bus, char* buf)
{
    subsys_record* sp = bus_to_subsys(bus);
    if (!sp)
        return -EINVAL;
    int ret = sysfs_emit(buf, "%d\n", sp->drivers_autoprobe);
    subsys_put(sp);
    return ret;
}

ssize_t drivers_autoprobe_store(const bus_type* bus, const char* buf, size_t count)
{
    subsys_record* sp = bus_to_subsys(bus);
    if (!sp)
        return -EINVAL;
    // Only the first character counts: "0" turns automatic probing off, and any other text, such
    // as "1", turns it on.
    sp->drivers_autoprobe = buf[0] != '0';
    subsys_put(sp);
    return ssize_t(count);
}

const bus_attribute bus_attr_drivers_probe = {{"drivers_probe", 0200}, nullptr, drivers_probe_store};
const bus_attribute bus_attr_drivers_autoprobe = {{"drivers_autoprobe", 0644}, drivers_autoprobe_show,
                                                  drivers_autoprobe_store};

// Creates both files or neither, so bus_register has a single failure to unwind and never needs to
// know which file was refused.
int add_probe_files(const bus_type* bus)
{
    int retval = bus_create_file(bus, &bus_attr_drivers_probe);
    if (retval)
        return retval;
    retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
    if (retval)
        bus_remove_file(bus, &bus_attr_drivers_probe);
    return retval;
}

void remove_probe_files(const bus_type* bus)
{
    bus_remove_file(bus, &bus_attr_drivers_autoprobe);
    bus_remove_file(bus, &bus_attr_drivers_probe);
}

// ---- Files of a driver ----

ssize_t driver_uevent_store(device_driver* drv, const char* buf, size_t count)
{
    int rc = kobject_synth_uevent(&drv->p->kobj, buf, count);
    return rc ? rc : ssize_t(count);
}

const driver_attribute driver_attr_uevent = {{"uevent", 0200}, nullptr, driver_uevent_store};

ssize_t unbind_store(device_driver* drv, const char* buf, size_t count)
{
    const bus_type* bus = drv->bus;
    ssize_t err = -ENODEV;
    device* dev = bus_find_device(bus, nullptr, buf, device_match_name);
    // The device must be bound to this very driver. A device of the same bus that is unbound or
    // bound to another driver is left alone, and the writer gets -ENODEV.
    if (dev && dev->driver == drv) {
        device_driver_detach(dev);
        err = ssize_t(count);
    }
    put_device(dev);
    return err;
}

ssize_t bind_store(device_driver* drv, const char* buf, size_t count)
{
    const bus_type* bus = drv->bus;
    ssize_t err = -ENODEV;
    device* dev = bus_find_device(bus, nullptr, buf, device_match_name);
    // An unknown name and a device the driver does not match both leave err at -ENODEV. Once the
    // match succeeds, the error of device_driver_attach is passed on as it is.
    if (dev && driver_match_device(drv, dev)) {
        err = device_driver_attach(drv, dev);
        if (!err)
            err = ssize_t(count);
    }
    put_device(dev);
    return err;
}

const driver_attribute driver_attr_unbind = {{"unbind", 0200}, nullptr, unbind_store};
const driver_attribute driver_attr_bind = {{"bind", 0200}, nullptr, bind_store};

// Both files or neither, like add_probe_files: if "bind" cannot be made, "unbind" is taken away
// again.
int add_bind_files(device_driver* drv)
{
    int ret = driver_create_file(drv, &driver_attr_unbind);
    if (ret == 0) {
        ret = driver_create_file(drv, &driver_attr_bind);
        if (ret)
            driver_remove_file(drv, &driver_attr_unbind);
    }
    return ret;
}

void remove_bind_files(device_driver* drv)
{
    driver_remove_file(drv, &driver_attr_bind);
    driver_remove_file(drv, &driver_attr_unbind);
}

attribute* driver_override_attrs[] = {const_cast<attribute*>(&dev_attr_driver_override.attr), nullptr};
const attribute_group driver_override_dev_group = {.attrs = driver_override_attrs};

int system_root_device_register(const bus_type* subsys, const attribute_group** groups, kobject* parent_of_root);

}  // namespace

// ---- Lookup ----

subsys_record* bus_to_subsys(const bus_type* bus)
{
    if (!bus || !bus_kset)
        return nullptr;
    subsys_record* sp = nullptr;
    // The lock keeps the entry on the list, and so its memory valid, between finding it and taking
    // the reference.
    spin_guard guard(&bus_kset->list_lock);
    kobject* kobj;
    list_for_each_entry(kobj, &bus_kset->list, entry) {
        subsys_record* s = to_subsys_record(kobj);
        if (s->bus == bus) {
            // A count already at zero means the record is being torn down, and raising it again
            // would hand out memory about to be freed, so such a bus counts as not found. On
            // success the caller owes a subsys_put.
            sp = kobject_get_unless_zero(kobj) ? s : nullptr;
            break;
        }
    }
    return sp;
}

bool bus_is_registered(const bus_type* bus)
{
    subsys_record* sp = bus_to_subsys(bus);
    subsys_put(sp);
    // After the put the pointer is only compared with null and not followed.
    return sp != nullptr;
}

kset* bus_get_kset(const bus_type* bus)
{
    subsys_record* sp = bus_to_subsys(bus);
    if (!sp)
        return nullptr;
    kset* k = &sp->subsys;
    subsys_put(sp);
    return k;
}

device* bus_get_dev_root(const bus_type* bus)
{
    subsys_record* sp = bus_to_subsys(bus);
    if (!sp)
        return nullptr;
    // The caller gets its own reference on the root device and must drop it with put_device. It is
    // taken while sp is still held, since sp is where the pointer lives.
    device* root = get_device(sp->dev_root);
    subsys_put(sp);
    return root;
}

int bus_create_file(const bus_type* bus, const bus_attribute* attr)
{
    subsys_record* sp = bus_to_subsys(bus);
    if (!sp)
        return -EINVAL;
    int error = sysfs_create_file(&sp->subsys.kobj, &attr->attr);
    subsys_put(sp);
    return error;
}

void bus_remove_file(const bus_type* bus, const bus_attribute* attr)
{
    subsys_record* sp = bus_to_subsys(bus);
    if (!sp)
        return;
    sysfs_remove_file(&sp->subsys.kobj, &attr->attr);
    subsys_put(sp);
}

// ---- Registration ----

int bus_register(const bus_type* bus)
{
    // Zeroed memory matters here: bus_unregister tells a bus without a root device by dev_root
    // being null.
    auto* priv = static_cast<subsys_record*>(kzalloc(sizeof(subsys_record), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    // Must be set before kset_register. bus_to_subsys matches on this field, and the
    // bus_create_file calls further down find the new record through it.
    priv->bus = bus;
    init_rwsem(&priv->bus_notifier.rwsem);
    priv->bus_notifier.head = nullptr;

    kobject* bus_kobj = &priv->subsys.kobj;
    int retval = kobject_set_name(bus_kobj, "%s", bus->name);
    if (retval) {
        kfree(priv);
        return retval;
    }
    bus_kobj->kset = bus_kset;
    bus_kobj->ktype = &bus_ktype;
    priv->drivers_autoprobe = true;
    retval = kset_register(&priv->subsys);
    if (retval) {
        kfree(priv);
        return retval;
    }

    retval = bus_create_file(bus, &bus_attr_uevent);
    if (retval)
        goto bus_uevent_fail;
    priv->devices_kset = kset_create_and_add("devices", nullptr, bus_kobj);
    if (!priv->devices_kset) {
        retval = -ENOMEM;
        goto bus_devices_fail;
    }
    priv->drivers_kset = kset_create_and_add("drivers", nullptr, bus_kobj);
    if (!priv->drivers_kset) {
        retval = -ENOMEM;
        goto bus_drivers_fail;
    }
    INIT_LIST_HEAD(&priv->interfaces);
    __mutex_init(&priv->mutex, "subsys mutex", nullptr);
    // Membership in the device list holds a device reference. The driver list below has no such
    // callbacks, which is why bus_remove_driver has to wait for iterators before it frees a
    // driver's record.
    klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
    klist_init(&priv->klist_drivers, nullptr, nullptr);

    retval = add_probe_files(bus);
    if (retval)
        goto bus_probe_files_fail;
    retval = sysfs_create_groups(bus_kobj, bus->bus_groups);
    if (retval)
        goto bus_groups_fail;
    return 0;

// The labels undo the steps in reverse order and fall through, so a new step above needs its own
// label at the matching place.
bus_groups_fail:
    remove_probe_files(bus);
bus_probe_files_fail:
    kset_unregister(priv->drivers_kset);
bus_drivers_fail:
    kset_unregister(priv->devices_kset);
bus_devices_fail:
    bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
    // Drops the reference from registration, after which bus_release frees priv. That is why no
    // kfree follows and priv must not be used after this line.
    kset_unregister(&priv->subsys);
    return retval;
}

void bus_unregister(const bus_type* bus)
{
    subsys_record* sp = bus_to_subsys(bus);
    if (!sp)
        return;
    // Set only for subsystems registered through system_root_device_register; an ordinary bus has
    // no root device to remove.
    if (sp->dev_root)
        device_unregister(sp->dev_root);
    kobject* bus_kobj = &sp->subsys.kobj;
    sysfs_remove_groups(bus_kobj, bus->bus_groups);
    remove_probe_files(bus);
    bus_remove_file(bus, &bus_attr_uevent);
    kset_unregister(sp->drivers_kset);
    kset_unregister(sp->devices_kset);
    // Gives up the reference from registration, and the next line gives up this call's lookup. The
    // memory goes at that point only if no device, driver or interface still holds the record.
    kset_unregister(&sp->subsys);
    subsys_put(sp);
}

int bus_register_notifier(const bus_type* bus, notifier_block* nb)
{
    subsys_record* sp = bus_to_subsys(bus);
    if (!sp)
        return -EINVAL;
    int retval = blocking_notifier_chain_register(&sp->bus_notifier, nb);
    subsys_put(sp);
    return retval;
}

int bus_unregister_notifier(const bus_type* bus, notifier_block* nb)
{
    subsys_record* sp = bus_to_subsys(bus);
    if (!sp)
        return -EINVAL;
    int retval = blocking_notifier_chain_unregister(&sp->bus_notifier, nb);
    subsys_put(sp);
    return retval;
}

// Does nothing for a device without a bus, since the lookup of a null bus finds nothing. The chain
// is a blocking one, so callers must be able to sleep.
void bus_notify(device* dev, unsigned long event)
{
    subsys_record* sp = bus_to_subsys(dev->bus);
    if (!sp)
        return;
    blocking_notifier_call_chain(&sp->bus_notifier, event, dev);
    subsys_put(sp);
}

// ---- Devices joining and leaving ----

int bus_add_device(device* dev)
{
    // Having no bus is not an error: the device is simply not listed anywhere here. The root
    // devices made at the end of the file take this path.
    if (!dev->bus)
        return 0;
    subsys_record* sp = bus_to_subsys(dev->bus);
    if (!sp) {
        pr_err("%s: cannot add device '%s' to unregistered bus '%s'\n", "bus_add_device", dev_name(dev),
               dev->bus->name);
        return -EINVAL;
    }
    int error = device_add_groups(dev, sp->bus->dev_groups);
    if (error)
        goto out_put;
    if (dev->bus->override_allowed) {
        error = sysfs_create_group(&dev->kobj, &driver_override_dev_group);
        if (error)
            goto out_groups;
    }
    // The two links point at each other's side: the bus's "devices" directory gets an entry for
    // the device, and the device gets a "subsystem" entry leading back to the bus.
    error = sysfs_create_link(&sp->devices_kset->kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_override;
    error = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
    if (error)
        goto out_subsys;
    // Listing comes last, because from here on iterators and name lookups can find the device, and
    // its files and links should exist by then. The success path returns with sp still referenced.
    klist_add_tail(&dev->internal->knode_bus, &sp->klist_devices);
    return 0;

out_subsys:
    sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
out_override:
    if (dev->bus->override_allowed)
        sysfs_remove_group(&dev->kobj, &driver_override_dev_group);
out_groups:
    device_remove_groups(dev, sp->bus->dev_groups);
out_put:
    subsys_put(sp);
    return error;
}

void bus_probe_device(device* dev)
{
    subsys_record* sp = bus_to_subsys(dev->bus);
    if (!sp)
        return;
    if (sp->drivers_autoprobe)
        device_initial_probe(dev);
    {
        // Held across the callbacks, so an interface cannot be unregistered while its add_dev
        // runs. In turn, a callback must not register or unregister an interface of the same bus,
        // since that takes this mutex again.
        mutex_guard guard(&sp->mutex);
        subsys_interface* sif;
        list_for_each_entry(sif, &sp->interfaces, node)
            if (sif->add_dev)
                sif->add_dev(dev, sif);
    }
    subsys_put(sp);
}

void bus_remove_device(device* dev)
{
    subsys_record* sp = bus_to_subsys(dev->bus);
    if (!sp)
        return;
    {
        // Interfaces are told first, while the device still has its files, its place on the list
        // and its driver.
        mutex_guard guard(&sp->mutex);
        subsys_interface* sif;
        list_for_each_entry(sif, &sp->interfaces, node)
            if (sif->remove_dev)
                sif->remove_dev(dev, sif);
    }
    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
    if (dev->bus->override_allowed)
        sysfs_remove_group(&dev->kobj, &driver_override_dev_group);
    device_remove_groups(dev, dev->bus->dev_groups);
    if (klist_node_attached(&dev->internal->knode_bus))
        klist_del(&dev->internal->knode_bus);
    // The driver is released only after the device has left the list, so a write to a driver's
    // "bind" file that starts now no longer finds the device by name.
    device_release_driver(dev);
    // This call's lookup and the one kept since bus_add_device.
    kobject_put(&sp->subsys.kobj);
    subsys_put(sp);
}

// ---- Drivers joining and leaving ----

int bus_add_driver(device_driver* drv)
{
    subsys_record* sp = bus_to_subsys(drv->bus);
    if (!sp)
        return -EINVAL;
    auto* priv = static_cast<driver_record*>(kzalloc(sizeof(driver_record), GFP_KERNEL));
    if (!priv) {
        subsys_put(sp);
        return -ENOMEM;
    }
    klist_init(&priv->klist_devices, nullptr, nullptr);
    priv->driver = drv;
    // Set before the kobject appears in sysfs, because helpers such as driver_uevent_store reach
    // the record through drv->p.
    drv->p = priv;
    // With the kset set and a null parent, kobject_init_and_add places the driver's directory in
    // the bus's "drivers" directory.
    priv->kobj.kset = sp->drivers_kset;
    int error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
    if (error)
        goto out_kobj_put;
    // On the list before driver_attach runs, so a device that joins during the attach can already
    // find this driver. With autoprobe off the driver is merely listed, and binding waits for a
    // request such as a write to "bind".
    klist_add_tail(&priv->knode_bus, &sp->klist_drivers);
    if (sp->drivers_autoprobe) {
        error = driver_attach(drv);
        if (error)
            goto out_del_list;
    }
    error = module_add_driver(drv->owner, drv);
    if (error) {
        pr_err("%s: failed to create module links for %s\n", "bus_add_driver", drv->name);
        goto out_detach;
    }
    // Failures from here on are only logged. The driver is already attached and can work without
    // these files, so nothing is unwound.
    if (driver_create_file(drv, &driver_attr_uevent))
        pr_err("%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
    if (driver_add_groups(drv, sp->bus->drv_groups))
        pr_err("%s: driver_add_groups(%s) failed\n", "bus_add_driver", drv->name);
    if (!drv->no_bind_files && add_bind_files(drv))
        pr_err("%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
    return 0;

out_detach:
    driver_detach(drv);
out_del_list:
    klist_del(&priv->knode_bus);
out_kobj_put:
    // Once kobject_init_and_add has been called, even if it failed, the record must go through
    // kobject_put, which also frees the name and ends in driver_release. A plain kfree would leak
    // the name.
    kobject_put(&priv->kobj);
    drv->p = nullptr;
    subsys_put(sp);
    return error;
}

void bus_remove_driver(device_driver* drv)
{
    subsys_record* sp = bus_to_subsys(drv->bus);
    if (!sp)
        return;
    if (!drv->no_bind_files)
        remove_bind_files(drv);
    driver_remove_groups(drv, drv->bus->drv_groups);
    driver_remove_file(drv, &driver_attr_uevent);
    // Unlike klist_del, klist_remove waits until no iterator stands on the node. The driver list
    // holds no references, so a walk still standing here could otherwise use the record after the
    // put below frees it.
    klist_remove(&drv->p->knode_bus);
    driver_detach(drv);
    module_remove_driver(drv);
    kobject_put(&drv->p->kobj);
    // This call's lookup and the one kept since bus_add_driver.
    kobject_put(&sp->subsys.kobj);
    subsys_put(sp);
}

// ---- Iterators ----

int bus_for_each_dev(const bus_type* bus, device* start, void* data, int (*fn)(device* dev, void* data))
{
    subsys_record* sp = bus_to_subsys(bus);
    if (!sp)
        return -EINVAL;
    klist_iter i;
    // The walk begins with the device after start, or at the head of the list when start is null.
    klist_iter_init_node(&sp->klist_devices, &i, start && start->internal ? &start->internal->knode_bus : nullptr);
    int error = 0;
    device* dev;
    // Ends at the first nonzero value from fn and returns it; an empty bus gives 0.
    while (!error && (dev = next_device(&i)))
        error = fn(dev, data);
    klist_iter_exit(&i);
    subsys_put(sp);
    return error;
}

device* bus_find_device(const bus_type* bus, device* start, const void* data,
                        int (*match)(device* dev, const void* data))
{
    subsys_record* sp = bus_to_subsys(bus);
    if (!sp)
        return nullptr;
    klist_iter i;
    klist_iter_init_node(&sp->klist_devices, &i, start && start->internal ? &start->internal->knode_bus : nullptr);
    device* dev;
    // The reference is taken while the iterator still holds the device, as klist_iter_exit lets go
    // of it. The caller must put_device the result; when nothing matches, the loop ends with dev
    // null.
    while ((dev = next_device(&i)))
        if (match(dev, data) && get_device(dev))
            break;
    klist_iter_exit(&i);
    subsys_put(sp);
    return dev;
}

int bus_for_each_drv(const bus_type* bus, device_driver* start, void* data, int (*fn)(device_driver* drv, void* data))
{
    subsys_record* sp = bus_to_subsys(bus);
    if (!sp)
        return -EINVAL;
    klist_iter i;
    klist_iter_init_node(&sp->klist_drivers, &i, start && start->p ? &start->p->knode_bus : nullptr);
    int error = 0;
    device_driver* drv;
    while ((drv = next_driver(&i)) && !error)
        error = fn(drv, data);
    klist_iter_exit(&i);
    subsys_put(sp);
    return error;
}

int bus_rescan_devices(const bus_type* bus) { return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_devices_helper); }

int device_reprobe(device* dev)
{
    // Detach first, because bus_rescan_one skips a device that has a driver and would leave the
    // old binding in place.
    if (dev->driver)
        device_driver_detach(dev);
    return bus_rescan_one(dev);
}

void bus_sort_breadthfirst(const bus_type* bus, int (*compare)(const device* a, const device* b))
{
    subsys_record* sp = bus_to_subsys(bus);
    if (!sp)
        return;
    LIST_HEAD(sorted_devices);
    {
        // A spinlock is held for the whole sort, so compare must not sleep.
        spin_guard guard(&sp->klist_devices.lock);
        while (!list_empty(&sp->klist_devices.list)) {
            klist_node* n = list_first_entry(&sp->klist_devices.list, klist_node, node);
            device_internal* p = container_of(n, device_internal, knode_bus);
            list_del_init(&n->node);
            // An insertion sort: pos starts at the list head, which for list_add_tail means the
            // end, and moves to the first entry that is not smaller. For devices 3, 1, 2 the
            // sorted list grows as 3, then 1 3, then 1 2 3.
            list_head* pos = &sorted_devices;
            klist_node* b;
            list_for_each_entry(b, &sorted_devices, node) {
                if (compare(p->device, container_of(b, device_internal, knode_bus)->device) <= 0) {
                    pos = &b->node;
                    break;
                }
            }
            list_add_tail(&n->node, pos);
        }
        // The klist is empty by now, so the splice makes the sorted list its whole content.
        list_splice(&sorted_devices, &sp->klist_devices.list);
    }
    subsys_put(sp);
}

device_driver* driver_find(const char* name, const bus_type* bus)
{
    subsys_record* sp = bus_to_subsys(bus);
    if (!sp)
        return nullptr;
    kobject* k = kset_find_obj(sp->drivers_kset, name);
    device_driver* drv = nullptr;
    if (k) {
        // The lookup reference is not kept: the caller holds none.
        kobject_put(k);
        drv = to_driver_record(k)->driver;
    }
    subsys_put(sp);
    return drv;
}

// ---- Subsystem interfaces ----

int subsys_interface_register(subsys_interface* sif)
{
    if (!sif || !sif->subsys)
        return -ENODEV;
    subsys_record* sp = bus_to_subsys(sif->subsys);
    if (!sp)
        return -EINVAL;
    // The lookup reference stays with the interface.
    mutex_guard guard(&sp->mutex);
    list_add_tail(&sif->node, &sp->interfaces);
    // Devices that joined earlier are replayed to the new interface. Later ones reach it through
    // bus_probe_device, which waits for the mutex held here.
    if (sif->add_dev) {
        klist_iter i;
        klist_iter_init_node(&sp->klist_devices, &i, nullptr);
        while (device* dev = next_device(&i))
            sif->add_dev(dev, sif);
        klist_iter_exit(&i);
    }
    return 0;
}

void subsys_interface_unregister(subsys_interface* sif)
{
    if (!sif || !sif->subsys)
        return;
    subsys_record* sp = bus_to_subsys(sif->subsys);
    if (!sp)
        return;
    {
        mutex_guard guard(&sp->mutex);
        // Off the list first, so devices joining or leaving later no longer call this interface;
        // then it is told to let go of the devices still on the bus.
        list_del_init(&sif->node);
        if (sif->remove_dev) {
            klist_iter i;
            klist_iter_init_node(&sp->klist_devices, &i, nullptr);
            while (device* dev = next_device(&i))
                sif->remove_dev(dev, sif);
            klist_iter_exit(&i);
        }
    }
    // Gives back the reference kept by subsys_interface_register, then this call's lookup. Both
    // come after the guard's block, because the last put may free the record together with its
    // mutex.
    kobject_put(&sp->subsys.kobj);
    subsys_put(sp);
}

// ---- System and virtual subsystems ----

namespace {

void system_root_device_release(device* dev) { kfree(dev); }

int system_root_device_register(const bus_type* subsys, const attribute_group** groups, kobject* parent_of_root)
{
    int err = bus_register(subsys);
    if (err < 0)
        return err;
    auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev) {
        err = -ENOMEM;
        goto err_dev;
    }
    err = dev_set_name(dev, "%s", subsys->name);
    if (err < 0)
        goto err_name;
    dev->kobj.parent = parent_of_root;
    dev->groups = groups;
    dev->release = system_root_device_release;
    // The zeroed device has no bus set, so registering it does not put it on the subsystem's own
    // device list.
    err = device_register(dev);
    if (err < 0)
        goto err_dev_reg;
    if (subsys_record* sp = bus_to_subsys(subsys)) {
        // Recorded for bus_get_dev_root, and for bus_unregister, which removes the root device
        // along with the bus.
        sp->dev_root = dev;
        subsys_put(sp);
    }
    return 0;

err_dev_reg:
    put_device(dev);
    // After device_register, even a failed one, put_device frees the device through its release
    // function. Clearing dev keeps the next label from freeing it a second time.
    dev = nullptr;
err_name:
    if (dev) {
        // Reached with a device only when naming it failed. It was not yet initialised and has no
        // reference count to drop, so its name and memory are freed by hand.
        kfree_const(dev->kobj.name);
        kfree(dev);
    }
err_dev:
    bus_unregister(subsys);
    return err;
}

}  // namespace

int subsys_system_register(const bus_type* subsys, const attribute_group** groups)
{
    return system_root_device_register(subsys, groups, system_kset ? &system_kset->kobj : nullptr);
}

int subsys_virtual_register(const bus_type* subsys, const attribute_group** groups)
{
    kobject* virtual_dir = virtual_device_parent(nullptr);
    if (!virtual_dir)
        return -ENOMEM;
    return system_root_device_register(subsys, groups, virtual_dir);
}

int buses_init()
{
    bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
    if (!bus_kset)
        return -ENOMEM;
    // Placed below the devices directory if that exists. subsys_system_register later uses this
    // kset as the parent of its root devices.
    system_kset = kset_create_and_add("system", nullptr, devices_root_kset ? &devices_root_kset->kobj : nullptr);
    if (!system_kset)
        return -ENOMEM;
    return 0;
}

}  // namespace orvek
