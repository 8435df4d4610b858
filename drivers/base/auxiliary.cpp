// The auxiliary bus: devices named "module.name.id" bind to drivers whose id
// table names "module.name".
#include <orvek/auxiliary_bus.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/kobject.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// The entry whose name equals the device's name up to its last dot.
const auxiliary_id_entry* auxiliary_match_id(const auxiliary_id_entry* id, const auxiliary_device* auxdev)
{
    // For "foo.bar.7" the last dot is at index 7, so the first seven characters, "foo.bar", are
    // compared. Only the id is cut off; earlier dots remain part of the name.
    const char* name = dev_name(&auxdev->dev);
    const char* p = strrchr(name, '.');
    if (!p)
        return nullptr;
    size_t match_size = size_t(p - name);
    // The table must end with an entry whose name is empty. The length test rejects longer entries
    // such as "foo.barx", which strncmp over seven characters would accept.
    for (; id->name[0]; id++) {
        if (strlen(id->name) == match_size && !strncmp(name, id->name, match_size))
            return id;
    }
    return nullptr;
}

int auxiliary_match(device* dev, device_driver* drv)
{
    return auxiliary_match_id(to_auxiliary_drv(drv)->id_table, to_auxiliary_dev(dev)) != nullptr;
}

int auxiliary_uevent(const device* dev, kobj_uevent_env* env)
{
    const char* name = dev_name(dev);
    const char* p = strrchr(name, '.');
    // A device named "foo.bar.7" reports MODALIAS=auxiliary:foo.bar, the same part that matching
    // uses; a name without a dot is reported whole.
    int len = p ? int(p - name) : int(strlen(name));
    return add_uevent_var(env, "MODALIAS=%s%.*s", "auxiliary:", len, name);
}

int auxiliary_bus_probe(device* dev)
{
    auxiliary_driver* auxdrv = to_auxiliary_drv(dev->driver);
    auxiliary_device* auxdev = to_auxiliary_dev(dev);
    // The match callback only answers yes or no, so the table is searched again to give the driver
    // the entry that matched.
    return auxdrv->probe(auxdev, auxiliary_match_id(auxdrv->id_table, auxdev));
}

void auxiliary_bus_remove(device* dev)
{
    auxiliary_driver* auxdrv = to_auxiliary_drv(dev->driver);
    if (auxdrv->remove)
        auxdrv->remove(to_auxiliary_dev(dev));
}

void auxiliary_bus_shutdown(device* dev)
{
    // Shutdown can reach devices that no driver is bound to, so the driver is tested before it is
    // converted.
    if (!dev->driver)
        return;
    auxiliary_driver* auxdrv = to_auxiliary_drv(dev->driver);
    if (auxdrv->shutdown)
        auxdrv->shutdown(to_auxiliary_dev(dev));
}

}  // namespace

const bus_type auxiliary_bus_type = {
    .name = "auxiliary",
    .match = auxiliary_match,
    .uevent = auxiliary_uevent,
    .probe = auxiliary_bus_probe,
    .remove = auxiliary_bus_remove,
    .shutdown = auxiliary_bus_shutdown,
};

// Both checks come before device_initialize, so after -EINVAL the caller can still free the memory
// directly. After success the structure is reference counted and must be let go through
// put_device.
int auxiliary_device_init(auxiliary_device* auxdev)
{
    device* dev = &auxdev->dev;
    if (!dev->parent) {
        pr_err("%s:%s: auxiliary_device has a NULL dev->parent\n", "auxiliary", "auxiliary_device_init");
        return -EINVAL;
    }
    if (!auxdev->name) {
        pr_err("%s:%s: auxiliary_device has a NULL name\n", "auxiliary", "auxiliary_device_init");
        return -EINVAL;
    }
    dev->bus = &auxiliary_bus_type;
    device_initialize(dev);
    return 0;
}

// Needs a device that passed auxiliary_device_init, which ensured the name used here is set. A
// failure leaves the first reference in place for the caller to drop.
int __auxiliary_device_add(auxiliary_device* auxdev, const char* modname)
{
    device* dev = &auxdev->dev;
    if (!modname) {
        dev_err(dev, "auxiliary device modname is NULL\n");
        return -EINVAL;
    }
    int ret = dev_set_name(dev, "%s.%s.%d", modname, auxdev->name, int(auxdev->id));
    if (ret) {
        dev_err(dev, "auxiliary device dev_set_name failed: %d\n", ret);
        return ret;
    }
    ret = device_add(dev);
    if (ret)
        dev_err(dev, "adding auxiliary device failed!: %d\n", ret);
    return ret;
}

// The search begins after start, or at the beginning of the bus if start is null. A device found
// comes with a reference that the caller must drop with put_device.
device* auxiliary_find_device(device* start, const void* data, int (*match)(device* dev, const void* data))
{
    return bus_find_device(&auxiliary_bus_type, start, data, match);
}

int __auxiliary_driver_register(auxiliary_driver* auxdrv, module* owner, const char* modname)
{
    if (WARN_ON(!auxdrv->probe) || WARN_ON(!auxdrv->id_table))
        return -EINVAL;
    // The name becomes "modname.name", or the module name alone if the driver has none. The string
    // is allocated and must live as long as the registration.
    char* name = auxdrv->name ? kasprintf(GFP_KERNEL, "%s.%s", modname, auxdrv->name)
                              : kasprintf(GFP_KERNEL, "%s", modname);
    if (!name)
        return -ENOMEM;
    auxdrv->driver.name = name;
    auxdrv->driver.owner = owner;
    auxdrv->driver.bus = &auxiliary_bus_type;
    auxdrv->driver.mod_name = modname;
    int ret = driver_register(&auxdrv->driver);
    if (ret) {
        kfree(name);
        auxdrv->driver.name = nullptr;
    }
    return ret;
}

void auxiliary_driver_unregister(auxiliary_driver* auxdrv)
{
    // The driver core uses the name until unregistration is finished, so it is freed only
    // afterwards.
    driver_unregister(&auxdrv->driver);
    kfree(const_cast<char*>(auxdrv->driver.name));
    auxdrv->driver.name = nullptr;
}

// Must run before devices or drivers are registered on this bus.
void auxiliary_bus_init() { WARN_ON(bus_register(&auxiliary_bus_type)); }

}  // namespace orvek
