// The platform bus: allocated and static platform devices with their names
// and automatic ids, the claiming of their resources, the bus's match,
// uevent, probe, remove, shutdown and DMA callbacks, the resource and
// interrupt lookups for drivers, probe-once registration, and the bus's
// start-up.
#include "base.h"

#include <orvek/bug.h>
#include <orvek/dma_mapping.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/idr.h>
#include <orvek/iomap.h>
#include <orvek/irq.h>
#include <orvek/irqdomain.h>
#include <orvek/of.h>
#include <orvek/of_device.h>
#include <orvek/of_irq.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/swnode.h>
#include <orvek/sysfs.h>

namespace orvek {

// The default parent: platform_device_add puts any device that arrives without a parent beneath
// this one. platform_bus_init registers it, so that must have run before the first platform device
// is added.
device platform_bus;

namespace {

// Hands out the numbers for PLATFORM_ID_AUTO. platform_device_add takes one, and either its own
// failure path or platform_device_del gives it back; id_auto records that a number is held.
DEFINE_IDA(platform_devid_ida);

// A device and its name copy in one allocation.
struct platform_object {
    // pdev.name points at the name array behind it, so the name lives exactly as long as the
    // device and needs no free of its own.
    platform_device pdev;
    char name[];
};

// Runs when the last reference to a device from platform_device_alloc goes. The resource array and
// platform data must therefore be null or heap copies, as platform_device_add_resources and
// platform_device_add_data make them. platform_device_register does not install this release, so a
// static device is not freed here.
void platform_device_release(device* dev)
{
    auto* pa = container_of(to_platform_device(dev), platform_object, pdev);
    kfree(pa->pdev.dev.platform_data);
    kfree(pa->pdev.resource);
    kfree(pa);
}

// Fills in 32-bit masks (0xffffffff) only where none is set, so a static device that brings its
// own masks keeps them. dma_mask is a pointer and needs storage, which platform_dma_mask in the
// device itself supplies.
void setup_pdev_dma_masks(platform_device* pdev)
{
    pdev->dev.dma_params = &pdev->dma_params;
    if (!pdev->dev.coherent_dma_mask)
        pdev->dev.coherent_dma_mask = DMA_BIT_MASK(32);
    if (!pdev->dev.dma_mask) {
        pdev->platform_dma_mask = DMA_BIT_MASK(32);
        pdev->dev.dma_mask = &pdev->platform_dma_mask;
    }
}

// Releases, newest first, the first `count` resources that were claimed.
void release_claimed(platform_device* pdev, u32 count)
{
    // The count is lowered before the body runs, so a count of 3 visits indexes 2, 1 and 0, and a
    // count of 0 touches nothing.
    while (count--) {
        resource* r = &pdev->resource[count];
        // An interrupt, for one, is never inserted into a resource tree unless it came with a
        // parent; its parent stays null and there is nothing to release.
        if (r->parent)
            release_resource(r);
    }
}

// ---- bus callbacks ----

int platform_match(device* dev, device_driver* drv)
{
    platform_device* pdev = to_platform_device(dev);
    platform_driver* pdrv = to_platform_driver(drv);
    // An override names the one driver that may bind.
    if (dev->driver_override)
        return !strcmp(dev->driver_override, drv->name);
    if (of_match_device(drv->of_match_table, dev))
        return 1;
    // A driver with an id table is judged by the table alone: when no entry fits, the result is 0
    // even if the driver's own name equals the device's. The table ends at an entry whose name is
    // empty.
    if (pdrv->id_table) {
        for (const platform_id_entry* id = pdrv->id_table; id->name[0]; id++) {
            if (!strcmp(pdev->name, id->name)) {
                // Kept so that the driver's probe can tell which of its entries matched.
                pdev->id_entry = id;
                return 1;
            }
        }
        return 0;
    }
    return !strcmp(pdev->name, drv->name);
}

int platform_uevent(const device* dev, kobj_uevent_env* env)
{
    const platform_device* pdev = to_platform_device(dev);
    int rc = of_device_uevent_modalias(dev, env);
    // Only -ENODEV, meaning the device has no device tree identity, leads on to the platform name;
    // success and any other error are final. modalias_show makes the same choice, so the event and
    // the sysfs file agree.
    if (rc != -ENODEV)
        return rc;
    add_uevent_var(env, "MODALIAS=%s%s", "platform:", pdev->name);
    return 0;
}

// The probe of a probe-once driver after its registration: nothing more
// may bind.
int platform_probe_fail(platform_device*) { return -ENXIO; }

int platform_probe(device* dev)
{
    platform_device* pdev = to_platform_device(dev);
    platform_driver* drv = to_platform_driver(dev->driver);
    // Set by __platform_driver_probe once its single round of probing is over; a device that turns
    // up later is refused here without a call into the driver.
    if (drv->probe == platform_probe_fail)
        return -ENXIO;
    // A driver without a probe callback binds successfully to whatever matched it.
    if (!drv->probe)
        return 0;
    int ret = drv->probe(pdev);
    // A probe-once driver gets no second round, so a request to be retried is turned into a plain
    // failure.
    if (drv->no_probe_deferral && ret == -EPROBE_DEFER) {
        dev_warn(dev, "probe deferral not supported\n");
        ret = -ENXIO;
    }
    return ret;
}

void platform_remove(device* dev)
{
    platform_driver* drv = to_platform_driver(dev->driver);
    platform_device* pdev = to_platform_device(dev);
    // The void callback wins when a driver sets both. The result of the older form can't stop the
    // removal, so a non-zero value only causes a warning.
    if (drv->remove_void) {
        drv->remove_void(pdev);
    } else if (drv->remove) {
        if (drv->remove(pdev))
            dev_warn(dev, "remove callback returned a non-zero value. This will be ignored.\n");
    }
}

void platform_shutdown(device* dev)
{
    // A device that is on the bus but unbound has no driver to ask, and to_platform_driver needs a
    // real one.
    if (!dev->driver)
        return;
    platform_driver* drv = to_platform_driver(dev->driver);
    if (drv->shutdown)
        drv->shutdown(to_platform_device(dev));
}

int platform_dma_configure(device* dev)
{
    if (dev->of_node)
        return of_dma_configure_id(dev, dev->of_node, true, nullptr);
    return 0;
}

void platform_dma_cleanup(device*) {}

ssize_t modalias_show(device* dev, device_attribute*, char* buf)
{
    ssize_t len = of_device_modalias(dev, buf, SYSFS_BUF_SIZE);
    if (len != -ENODEV)
        return len;
    return sysfs_emit(buf, "platform:%s\n", to_platform_device(dev)->name);
}

// Readable by everyone and without a store callback, so the file can't be written.
const device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};

// "numa_node" is left out: a device has no memory node in this system, so
// the file would never be visible.
attribute* platform_dev_attrs[] = {const_cast<attribute*>(&dev_attr_modalias.attr), nullptr};
const attribute_group platform_dev_group = {.attrs = platform_dev_attrs};
const attribute_group* platform_dev_groups[] = {&platform_dev_group, nullptr};

}  // namespace

const bus_type platform_bus_type = {
    .name = "platform",
    .dev_groups = platform_dev_groups,
    .match = platform_match,
    .uevent = platform_uevent,
    .probe = platform_probe,
    .remove = platform_remove,
    .shutdown = platform_shutdown,
    .dma_configure = platform_dma_configure,
    .dma_cleanup = platform_dma_cleanup,
    .override_allowed = true,
    .lock_parent = false,
};

// ---- devices ----

platform_device* platform_device_alloc(const char* name, int id)
{
    size_t len = strlen(name);
    // One byte more than the length leaves room for the terminator: "uart" adds 5 bytes to the
    // structure.
    auto* pa = static_cast<platform_object*>(kzalloc(sizeof(platform_object) + len + 1, GFP_KERNEL));
    if (!pa)
        return nullptr;
    memcpy(pa->name, name, len + 1);
    pa->pdev.name = pa->name;
    pa->pdev.id = id;
    device_initialize(&pa->pdev.dev);
    pa->pdev.dev.release = platform_device_release;
    setup_pdev_dma_masks(&pa->pdev);
    return &pa->pdev;
}

// Replaces the device's resources with a copy, so the caller's array may go away afterwards. The
// old array is passed to kfree, so it must be null or from the heap. With a null res the table is
// cleared, and num must then be 0 because it is stored as given.
int platform_device_add_resources(platform_device* pdev, const resource* res, unsigned int num)
{
    resource* r = nullptr;
    if (res) {
        r = static_cast<resource*>(kmemdup(res, sizeof(resource) * num, GFP_KERNEL));
        if (!r)
            return -ENOMEM;
    }
    // The old array is freed only after the copy has succeeded; on -ENOMEM the device keeps what
    // it had.
    kfree(pdev->resource);
    pdev->resource = r;
    pdev->num_resources = num;
    return 0;
}

// Works as platform_device_add_resources does: the data is copied, the old block is freed only
// once the copy exists, and null data clears the pointer.
int platform_device_add_data(platform_device* pdev, const void* data, size_t size)
{
    void* d = nullptr;
    if (data) {
        d = kmemdup(data, size, GFP_KERNEL);
        if (!d)
            return -ENOMEM;
    }
    kfree(pdev->dev.platform_data);
    pdev->dev.platform_data = d;
    return 0;
}

// Names the device, claims its resources and adds it, in that order, since unnamed resources
// borrow the device name and a driver may probe as soon as device_add runs. On failure the number
// and the claims are given back, but the caller's reference is not dropped.
int platform_device_add(platform_device* pdev)
{
    if (!pdev)
        return -EINVAL;
    device* dev = &pdev->dev;
    if (!dev->parent)
        dev->parent = &platform_bus;
    dev->bus = &platform_bus_type;

    int ret;
    // For a device named "uart", id 0 gives "uart.0", PLATFORM_ID_NONE gives "uart", and an
    // automatic id of 3 gives "uart.3.auto". The suffix keeps automatic names from colliding with
    // explicit ids.
    switch (pdev->id) {
    default:
        ret = dev_set_name(dev, "%s.%d", pdev->name, pdev->id);
        break;
    case PLATFORM_ID_NONE:
        ret = dev_set_name(dev, "%s", pdev->name);
        break;
    case PLATFORM_ID_AUTO:
        ret = ida_alloc(&platform_devid_ida, GFP_KERNEL);
        if (ret < 0)
            return ret;
        pdev->id = ret;
        pdev->id_auto = true;
        ret = dev_set_name(dev, "%s.%d.auto", pdev->name, pdev->id);
        break;
    }

    u32 claimed = 0;
    // A failed dev_set_name leaves ret set, so the loop is skipped and claimed stays 0. If the
    // resource at index 2 can't be inserted, claimed is 2 on the way out and just indexes 1 and 0
    // are released.
    for (; !ret && claimed < pdev->num_resources; claimed++) {
        resource* r = &pdev->resource[claimed];
        if (!r->name)
            r->name = dev_name(dev);
        resource* p = r->parent;
        // A parent set beforehand is respected; otherwise memory and port ranges go under their
        // global roots. Other types, such as interrupts, get no parent and are not claimed.
        if (!p) {
            if (resource_type(r) == IORESOURCE_MEM)
                p = &iomem_resource;
            else if (resource_type(r) == IORESOURCE_IO)
                p = &ioport_resource;
        }
        if (p) {
            ret = insert_resource(p, r);
            if (ret) {
                dev_err(dev, "failed to claim resource %d: %pR\n", int(claimed), r);
                break;
            }
        }
    }
    if (!ret)
        ret = device_add(dev);
    if (!ret)
        return 0;

    // Putting PLATFORM_ID_AUTO back lets the same device be added again with a fresh number, and
    // clearing id_auto prevents a second free of this one.
    if (pdev->id_auto) {
        ida_free(&platform_devid_ida, unsigned(pdev->id));
        pdev->id = PLATFORM_ID_AUTO;
        pdev->id_auto = false;
    }
    release_claimed(pdev, claimed);
    return ret;
}

// For devices whose storage the caller provides, such as static ones; a device from
// platform_device_alloc is already initialized and goes straight to platform_device_add.
int platform_device_register(platform_device* pdev)
{
    device_initialize(&pdev->dev);
    setup_pdev_dma_masks(pdev);
    return platform_device_add(pdev);
}

void platform_device_del(platform_device* pdev)
{
    if (IS_ERR_OR_NULL(pdev))
        return;
    // The device goes first, which unbinds its driver, so no driver is still using the number or
    // the resources given back below.
    device_del(&pdev->dev);
    if (pdev->id_auto) {
        ida_free(&platform_devid_ida, unsigned(pdev->id));
        pdev->id = PLATFORM_ID_AUTO;
        pdev->id_auto = false;
    }
    release_claimed(pdev, pdev->num_resources);
}

void platform_device_put(platform_device* pdev)
{
    if (!IS_ERR_OR_NULL(pdev))
        put_device(&pdev->dev);
}

// Undoes the add and then drops the caller's reference. For an allocated device that may be the
// last one, so pdev must not be used afterwards. Null and error pointers are ignored, so a result
// of platform_device_register_full can be passed in unchecked.
void platform_device_unregister(platform_device* pdev)
{
    if (IS_ERR_OR_NULL(pdev))
        return;
    platform_device_del(pdev);
    platform_device_put(pdev);
}

// Builds and adds a device from one description. It returns an error pointer on failure, not null,
// so callers must test with IS_ERR.
platform_device* platform_device_register_full(const platform_device_info* info)
{
    platform_device* pdev = platform_device_alloc(info->name, info->id);
    if (!pdev)
        return static_cast<platform_device*>(ERR_PTR(-ENOMEM));
    pdev->dev.parent = info->parent;
    pdev->dev.fwnode = info->fwnode;
    if (device_node* np = to_of_node(info->fwnode))
        pdev->dev.of_node = np;
    pdev->dev.of_node_shared = info->reuse_of_node;
    // A zero mask means none was given, and the 32-bit defaults from platform_device_alloc stay.
    if (info->dma_mask) {
        pdev->platform_dma_mask = info->dma_mask;
        pdev->dev.dma_mask = &pdev->platform_dma_mask;
        pdev->dev.coherent_dma_mask = info->dma_mask;
    }
    int ret = platform_device_add_resources(pdev, info->res, info->num_res);
    if (!ret)
        ret = platform_device_add_data(pdev, info->data, info->size_data);
    if (!ret && info->properties)
        ret = device_create_managed_software_node(&pdev->dev, info->properties, nullptr);
    if (!ret)
        ret = platform_device_add(pdev);
    if (ret) {
        // Nothing is registered at this point, so a put is enough: the release frees the device
        // with whatever copies were already attached.
        platform_device_put(pdev);
        return static_cast<platform_device*>(ERR_PTR(ret));
    }
    return pdev;
}

int platform_add_devices(platform_device** devs, int num)
{
    for (int i = 0; i < num; i++) {
        int ret = platform_device_register(devs[i]);
        if (ret) {
            // The entry that failed has undone its own add, so only those before it are
            // unregistered: a failure at index 2 removes 1 and then 0.
            while (--i >= 0)
                platform_device_unregister(devs[i]);
            return ret;
        }
    }
    return 0;
}

namespace {

int match_driver(device* dev, const void* drv)
{
    return platform_match(dev, const_cast<device_driver*>(static_cast<const device_driver*>(drv)));
}

}  // namespace

// Finds devices that the driver would match, whether or not they are bound to it. It runs the full
// platform_match, so an id table hit also updates the id_entry of the device found.
device* platform_find_device_by_driver(device* start, const device_driver* drv)
{
    return bus_find_device(&platform_bus_type, start, drv, match_driver);
}

// ---- drivers ----

int __platform_driver_register(platform_driver* drv, module* owner)
{
    drv->driver.owner = owner;
    drv->driver.bus = &platform_bus_type;
    return driver_register(&drv->driver);
}

void platform_driver_unregister(platform_driver* drv) { driver_unregister(&drv->driver); }

int __platform_register_drivers(platform_driver* const* drivers, unsigned int count, module* owner)
{
    for (unsigned int i = 0; i < count; i++) {
        int err = __platform_driver_register(drivers[i], owner);
        if (err < 0) {
            pr_err("failed to register platform driver %ps: %d\n", drivers[i], err);
            // Here i is the index that failed, so the rollback starts just below it and runs
            // newest first.
            while (i--)
                platform_driver_unregister(drivers[i]);
            return err;
        }
    }
    return 0;
}

void platform_unregister_drivers(platform_driver* const* drivers, unsigned int count)
{
    while (count--)
        platform_driver_unregister(drivers[count]);
}

namespace {

int any_device(device*, const void*) { return 1; }

}  // namespace

// Registers a driver that binds only to devices already present, then closes it to later ones.
// With no device bound the driver is unregistered again and -ENODEV returned, so the caller holds
// a registered driver only on 0.
int __platform_driver_probe(platform_driver* drv, int (*probe)(platform_device* pdev), module* owner)
{
    if (drv->driver.probe_type == PROBE_TYPE_PREFER_ASYNC) {
        pr_err("%s: drivers registered with %s can not be probed asynchronously\n", drv->driver.name,
               __func__);
        return -EINVAL;
    }
    // Synchronous probing is what makes the check below valid: every attempt has finished when the
    // registration returns.
    drv->driver.probe_type = PROBE_TYPE_FORCE_SYNC;
    drv->no_probe_deferral = true;
    // Without bind files user space can't ask for another probe through sysfs.
    drv->driver.no_bind_files = true;
    drv->probe = probe;
    int ret = __platform_driver_register(drv, owner);
    if (ret)
        return ret;
    drv->probe = platform_probe_fail;
    device* bound = driver_find_device(&drv->driver, nullptr, nullptr, any_device);
    if (!bound) {
        platform_driver_unregister(drv);
        return -ENODEV;
    }
    // The device was looked up only to learn that one is bound; the reference that came with it is
    // returned.
    put_device(bound);
    return 0;
}

platform_device* __platform_create_bundle(platform_driver* driver, int (*probe)(platform_device* pdev),
                                          const resource* res, unsigned int n_res, const void* data,
                                          size_t size, module* owner)
{
    // The device takes the driver's own name so that the two match by name, and it is added before
    // the driver because __platform_driver_probe binds only what is already there.
    platform_device* pdev = platform_device_alloc(driver->driver.name, PLATFORM_ID_NONE);
    int error = pdev ? 0 : -ENOMEM;
    if (!error)
        error = platform_device_add_resources(pdev, res, n_res);
    if (!error)
        error = platform_device_add_data(pdev, data, size);
    if (!error)
        error = platform_device_add(pdev);
    if (error) {
        // The device was never added, or its add undid itself, so it is only put. After a failed
        // probe below it is on the bus and has to be unregistered. A null pdev from a failed
        // allocation is ignored by the put.
        platform_device_put(pdev);
        return static_cast<platform_device*>(ERR_PTR(error));
    }
    error = __platform_driver_probe(driver, probe, owner);
    if (error) {
        platform_device_unregister(pdev);
        return static_cast<platform_device*>(ERR_PTR(error));
    }
    return pdev;
}

// ---- resources ----

resource* platform_get_resource(platform_device* dev, unsigned int type, unsigned int num)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        resource* r = &dev->resource[i];
        // The type test comes first, so num counts down only on resources of that type. With
        // memory, interrupt, memory and a num of 1, the first entry lowers num to 0, the second is
        // passed over and the third is returned.
        if (type == resource_type(r) && num-- == 0)
            return r;
    }
    return nullptr;
}

resource* platform_get_mem_or_io(platform_device* dev, unsigned int num)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        resource* r = &dev->resource[i];
        // Memory and port ranges share one count here: with port, interrupt, memory, a num of 1
        // yields the memory range.
        if ((resource_type(r) & (IORESOURCE_MEM | IORESOURCE_IO)) && num-- == 0)
            return r;
    }
    return nullptr;
}

resource* platform_get_resource_byname(platform_device* dev, unsigned int type, const char* name)
{
    for (u32 i = 0; i < dev->num_resources; i++) {
        resource* r = &dev->resource[i];
        // Unnamed resources are passed over, though platform_device_add gives them the device
        // name, so after the add they can be found under it. The first of several equal names
        // wins.
        if (r->name && type == resource_type(r) && !strcmp(r->name, name))
            return r;
    }
    return nullptr;
}

void* devm_platform_get_and_ioremap_resource(platform_device* pdev, unsigned int index, resource** res)
{
    resource* r = platform_get_resource(pdev, IORESOURCE_MEM, index);
    // Written before the mapping is tried, so the caller's pointer is set, to null if there is no
    // such range, even when the mapping fails.
    if (res)
        *res = r;
    return devm_ioremap_resource(&pdev->dev, r);
}

void* devm_platform_ioremap_resource(platform_device* pdev, unsigned int index)
{
    return devm_platform_get_and_ioremap_resource(pdev, index, nullptr);
}

void* devm_platform_ioremap_resource_byname(platform_device* pdev, const char* name)
{
    return devm_ioremap_resource(&pdev->dev, platform_get_resource_byname(pdev, IORESOURCE_MEM, name));
}

// ---- interrupts ----

namespace {

// The interrupt number of an interrupt resource; 0 is refused.
int irq_of_resource(const resource* r)
{
    // Callers take negative values as errors and count the rest, so a 0 passed through would look
    // like a usable interrupt.
    if (WARN(!r->start, "0 is an invalid IRQ number\n"))
        return -EINVAL;
    return int(r->start);
}

}  // namespace

// Asks the device tree first and the resource table second, and logs no missing interrupt, for
// drivers that can do without one.
int platform_get_irq_optional(platform_device* dev, unsigned int num)
{
    if (dev->dev.of_node) {
        int ret = of_irq_get(dev->dev.of_node, int(num));
        // A deferral is passed on because the interrupt may become available later; falling back
        // to the table would hide that. Zero and other errors do fall back.
        if (ret > 0 || ret == -EPROBE_DEFER)
            return ret;
    }
    resource* r = platform_get_resource(dev, IORESOURCE_IRQ, num);
    if (!r)
        return -ENXIO;
    // A resource that carries its trigger hands it to the interrupt.
    if (r->flags & 0xff) {
        irq_data* irqd = irq_get_irq_data(unsigned(r->start));
        if (!irqd)
            return -ENXIO;
        // Replaces only the trigger bits of the interrupt's state and marks them as set, leaving
        // the other state bits alone.
        irqd->common->state = (irqd->common->state & ~IRQ_TYPE_SENSE_MASK) | unsigned(r->flags & IRQ_TYPE_SENSE_MASK) |
                              IRQ_DATA_TRIGGER_SET;
    }
    return irq_of_resource(r);
}

int platform_get_irq(platform_device* dev, unsigned int num)
{
    int ret = platform_get_irq_optional(dev, num);
    if (ret < 0)
        return dev_err_probe(&dev->dev, ret, "IRQ index %u not found\n", num);
    return ret;
}

int platform_irq_count(platform_device* dev)
{
    int ret, nr = 0;
    // Interrupts are numbered without gaps, so the first error ends the count: with two
    // interrupts, indexes 0 and 1 succeed, index 2 fails and the result is 2. The lookups are real
    // ones and apply any trigger settings on the way.
    while ((ret = platform_get_irq_optional(dev, unsigned(nr))) >= 0)
        nr++;
    // A deferral means the count isn't known yet, so it is reported instead of a number that could
    // be too low.
    if (ret == -EPROBE_DEFER)
        return ret;
    return nr;
}

// The by-name form of platform_get_irq_optional, with the same order and the same treatment of a
// deferral.
int platform_get_irq_byname_optional(platform_device* dev, const char* name)
{
    int ret = fwnode_irq_get_byname(dev->dev.fwnode, name);
    if (ret > 0 || ret == -EPROBE_DEFER)
        return ret;
    resource* r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
    if (!r)
        return -ENXIO;
    return irq_of_resource(r);
}

int platform_get_irq_byname(platform_device* dev, const char* name)
{
    int ret = platform_get_irq_byname_optional(dev, name);
    if (ret < 0)
        return dev_err_probe(&dev->dev, ret, "IRQ %s not found\n", name);
    return ret;
}

namespace {

struct irq_affinity_devres {
    unsigned int count;
    unsigned int irq[];
};

void devm_platform_get_irqs_affinity_release(device*, void* res)
{
    auto* ptr = static_cast<irq_affinity_devres*>(res);
    for (unsigned int i = 0; i < ptr->count; i++)
        irq_dispose_mapping(ptr->irq[i]);
}

}  // namespace

int devm_platform_get_irqs_affinity(platform_device* dev, irq_affinity* affd, unsigned int minvec,
                                    unsigned int maxvec, int**)
{
    if (!affd)
        return -EPERM;
    if (maxvec < minvec)
        return -ERANGE;
    int nvec = platform_irq_count(dev);
    if (nvec == -EPROBE_DEFER)
        return nvec;
    // The deferral returned above is the only negative count, so the casts to unsigned are sound.
    // With minvec 2 and maxvec 4, a count of 1 fails here and a count of 6 is cut to 4.
    if (unsigned(nvec) < minvec)
        return -ENOSPC;
    if (unsigned(nvec) > maxvec)
        nvec = int(maxvec);
    auto* ptr = static_cast<irq_affinity_devres*>(
        devres_alloc(devm_platform_get_irqs_affinity_release, sizeof(irq_affinity_devres) + sizeof(unsigned) * nvec,
                     GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    ptr->count = unsigned(nvec);
    for (int i = 0; i < nvec; i++) {
        int irq = platform_get_irq(dev, unsigned(i));
        if (irq < 0) {
            // The block was never attached to the device, so it has to be freed by hand on this
            // way out.
            devres_free(ptr);
            return irq;
        }
        ptr->irq[i] = unsigned(irq);
    }
    // One processor: no affinity descriptors can be made for the vectors.
    devres_free(ptr);
    return -ENOMEM;
}

// ---- start-up ----

int platform_bus_init()
{
    platform_bus.initial_name = "platform";
    int error = device_register(&platform_bus);
    if (error) {
        // A failed device_register still leaves a reference behind, which calls for a put and not
        // an unregister.
        put_device(&platform_bus);
        return error;
    }
    error = bus_register(&platform_bus_type);
    if (error)
        device_unregister(&platform_bus);
    return error;
}

EXPORT_SYMBOL(__platform_driver_register);
EXPORT_SYMBOL(platform_driver_unregister);
EXPORT_SYMBOL(platform_bus_type);

}  // namespace orvek
