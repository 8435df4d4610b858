// The "pci" bus type and driver binding: id tables, ids added at run time
// through "new_id" and "remove_id", per-device overrides, probe, removal,
// shutdown and the uevent variables; and the "pci_express" bus type of the
// PCIe port services.
//
// The dynamic-id lists have no lock of their own: on this single-processor
// build without kernel preemption their readers and writers never sleep
// while walking or changing them.
#include "pci.h"
#include "pcie/portdrv.h"

#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/kobject.h>
#include <orvek/of_device.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Matches whatever it is compared with. pci_match_device returns it when an override names a
// driver whose ids don't cover the device, so that probe still gets an entry, with driver_data 0.
constexpr pci_id_entry pci_device_id_any = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0, 0};

// What pci_dev_driver returns for a device that has no bound driver but a resource in use; just
// its name is filled in.
pci_driver pci_compat_driver = {};

int pci_add_dynid(pci_driver* drv, unsigned vendor, unsigned device, unsigned subvendor, unsigned subdevice,
                  unsigned class_, unsigned class_mask, unsigned long driver_data)
{
    auto* dynid = static_cast<pci_dynamic_id*>(kzalloc(sizeof(pci_dynamic_id), GFP_KERNEL));
    if (!dynid)
        return -ENOMEM;
    dynid->id = {vendor, device, subvendor, subdevice, class_, class_mask, driver_data, 0};
    // The id must be listed before driver_attach, which matches the devices already present
    // through pci_match_device and so has to find it. It stays listed whatever driver_attach
    // returns.
    list_add_tail(&dynid->node, &drv->dynids);
    return driver_attach(&drv->driver);
}

void pci_free_dynids(pci_driver* drv)
{
    for (pci_dynamic_id& dynid : list_entries<&pci_dynamic_id::node>(&drv->dynids)) {
        list_del(&dynid.node);
        kfree(&dynid);
    }
}

}  // namespace

const pci_id_entry* pci_match_id(const pci_id_entry* ids, pci_dev* dev)
{
    if (!ids)
        return nullptr;
    // The table ends at an entry whose vendor, subvendor and class_mask are all zero, so an entry
    // that matches by class alone doesn't end it.
    for (; ids->vendor || ids->subvendor || ids->class_mask; ids++) {
        if (pci_match_one_device(ids, dev))
            return ids;
    }
    return nullptr;
}

// The order decides which entry, and so which driver_data, probe receives: an override naming
// another driver rules this one out, then ids added at run time come before the driver's own
// table, and the wildcard is the last resort for an override.
const pci_id_entry* pci_match_device(pci_driver* drv, pci_dev* dev)
{
    if (dev->driver_override && strcmp(dev->driver_override, drv->name))
        return nullptr;
    for (pci_dynamic_id& dynid : list_entries<&pci_dynamic_id::node>(&drv->dynids)) {
        if (pci_match_one_device(&dynid.id, dev))
            return &dynid.id;
    }
    const pci_id_entry* ids = drv->id_table;
    const pci_id_entry* found_id = nullptr;
    while (ids && (found_id = pci_match_id(ids, dev))) {
        // An entry marked override-only binds only a device whose override
        // names this driver.
        if (!found_id->override_only || dev->driver_override)
            return found_id;
        // A later entry may match the same device without the override-only mark, so the search
        // resumes behind this one.
        ids = found_id + 1;
    }
    // An override binds the driver it names whatever its tables say.
    if (dev->driver_override)
        return &pci_device_id_any;
    return nullptr;
}

ssize_t pci_new_id_store(device_driver* driver, const char* buf, size_t count)
{
    pci_driver* pdrv = to_pci_driver(driver);
    unsigned vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0, class_mask = 0;
    unsigned long driver_data = 0;
    // All fields are hexadecimal, and vendor and device are required. "8086 100e" leaves the
    // subsystem IDs as wildcards and the class mask 0, which accepts any class.
    int fields = sscanf(buf, "%x %x %x %x %x %x %lx", &vendor, &device, &subvendor, &subdevice, &class_,
                        &class_mask, &driver_data);
    if (fields < 2)
        return -EINVAL;
    // A temporary zeroed device, with no override, asks pci_match_device whether the driver
    // already covers these IDs. With all seven fields the test is skipped, so an ID in the table
    // can be added again with different driver_data; the added entry then wins, as dynamic ids are
    // searched first.
    if (fields != 7) {
        auto* pdev = static_cast<pci_dev*>(kzalloc(sizeof(pci_dev), GFP_KERNEL));
        if (!pdev)
            return -ENOMEM;
        pdev->vendor = u16(vendor);
        pdev->device = u16(device);
        pdev->subsystem_vendor = u16(subvendor);
        pdev->subsystem_device = u16(subdevice);
        pdev->class_ = class_;
        bool matched = pci_match_device(pdrv, pdev) != nullptr;
        kfree(pdev);
        if (matched)
            return -EEXIST;
    }
    // Drivers commonly use driver_data as an index or a pointer, so a value is accepted only if an
    // entry of the table has it too. An omitted value counts as 0 and must be there as well. A
    // driver without a table skips the check.
    if (const pci_id_entry* ids = pdrv->id_table) {
        bool found = false;
        for (; ids->vendor || ids->subvendor || ids->class_mask; ids++) {
            if (driver_data == ids->driver_data) {
                found = true;
                break;
            }
        }
        if (!found)
            return -EINVAL;
    }
    int retval = pci_add_dynid(pdrv, vendor, device, subvendor, subdevice, class_, class_mask, driver_data);
    if (retval)
        return retval;
    return ssize_t(count);
}

ssize_t pci_remove_id_store(device_driver* driver, const char* buf, size_t count)
{
    pci_driver* pdrv = to_pci_driver(driver);
    unsigned vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0, class_mask = 0;
    int fields = sscanf(buf, "%x %x %x %x %x %x", &vendor, &device, &subvendor, &subdevice, &class_, &class_mask);
    if (fields < 2)
        return -EINVAL;
    for (pci_dynamic_id& dynid : list_entries<&pci_dynamic_id::node>(&pdrv->dynids)) {
        pci_id_entry* id = &dynid.id;
        // Omitted subsystem IDs match any entry. Classes are compared under the mask given here,
        // not the entry's: 0x020000 and 0x020100 agree under 0xff0000, and mask 0 accepts any
        // class.
        if (id->vendor == vendor && id->device == device && (subvendor == PCI_ANY_ID || id->subvendor == subvendor) &&
            (subdevice == PCI_ANY_ID || id->subdevice == subdevice) && !((id->class_ ^ class_) & class_mask)) {
            // Just the first matching entry goes, and a device already bound through it stays
            // bound. IDs in the driver's own table aren't searched, so naming one gives -ENODEV.
            list_del(&dynid.node);
            kfree(&dynid);
            return ssize_t(count);
        }
    }
    return -ENODEV;
}

namespace {

ssize_t new_id_store(device_driver* driver, const char* buf, size_t count)
{
    return pci_new_id_store(driver, buf, count);
}
ssize_t remove_id_store(device_driver* driver, const char* buf, size_t count)
{
    return pci_remove_id_store(driver, buf, count);
}

driver_attribute driver_attr_new_id = {{"new_id", 0200}, nullptr, new_id_store};
driver_attribute driver_attr_remove_id = {{"remove_id", 0200}, nullptr, remove_id_store};
attribute* pci_drv_attrs[] = {&driver_attr_new_id.attr, &driver_attr_remove_id.attr, nullptr};
const attribute_group pci_drv_group = {nullptr, nullptr, nullptr, pci_drv_attrs, nullptr};
const attribute_group* pci_drv_groups[] = {&pci_drv_group, nullptr};

int pci_bus_match(device* dev, device_driver* drv)
{
    pci_dev* pci_dev = to_pci_dev(dev);
    // Holds off binding until the flag is set; not even an override gets past it.
    if (!pci_dev->match_driver)
        return 0;
    return pci_match_device(to_pci_driver(drv), pci_dev) != nullptr;
}

int pci_device_probe(device* dev)
{
    pci_dev* pci_dev = to_pci_dev(dev);
    pci_driver* drv = to_pci_driver(dev->driver);
    pci_assign_irq(pci_dev);
    // This reference lasts as long as the binding: pci_device_remove drops it, or the error path
    // below. A driver without a probe function binds with the reference held and pci_dev->driver
    // left unset.
    pci_dev_get(pci_dev);
    if (!drv->probe)
        return 0;
    // The bus match yielded just yes or no, so the entry is looked up again for probe. If none is
    // found now, the result is -ENODEV.
    const pci_id_entry* id = pci_match_device(drv, pci_dev);
    int error = -ENODEV;
    if (id) {
        // Set before the call, so that code running inside probe already sees the driver; a
        // negative result clears it again.
        pci_dev->driver = drv;
        pci_dev->is_probed = true;
        error = drv->probe(pci_dev, id);
        pci_dev->is_probed = false;
        // A positive result counts as success: 1 is logged, the device stays bound and 0 is
        // returned.
        if (error > 0) {
            pci_warn(pci_dev, "Driver probe function unexpectedly returned %d\n", error);
            error = 0;
        } else if (error < 0) {
            pci_dev->driver = nullptr;
        }
    }
    if (error)
        pci_dev_put(pci_dev);
    return error;
}

void pci_device_remove(device* dev)
{
    pci_dev* pci_dev = to_pci_dev(dev);
    pci_driver* drv = pci_dev->driver;
    // drv is null when the driver has no probe function, as pci_device_probe then leaves the field
    // unset.
    if (drv && drv->remove)
        drv->remove(pci_dev);
    pci_dev->driver = nullptr;
    // Last, as this may drop the final reference and free the record.
    pci_dev_put(pci_dev);
}

void pci_device_shutdown(device* dev)
{
    pci_dev* pci_dev = to_pci_dev(dev);
    pci_driver* drv = pci_dev->driver;
    // Unlike removal, this leaves the device bound and its reference held.
    if (drv && drv->shutdown)
        drv->shutdown(pci_dev);
}

int pci_uevent(const device* dev, kobj_uevent_env* env)
{
    if (!dev)
        return -ENODEV;
    const pci_dev* pdev = to_pci_dev(dev);
    if (add_uevent_var(env, "PCI_CLASS=%04X", pdev->class_))
        return -ENOMEM;
    if (add_uevent_var(env, "PCI_ID=%04X:%04X", pdev->vendor, pdev->device))
        return -ENOMEM;
    if (add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", pdev->subsystem_vendor, pdev->subsystem_device))
        return -ENOMEM;
    if (add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(pdev)))
        return -ENOMEM;
    // The class is split into its three bytes: 0x020000 gives bc02sc00i00, while PCI_CLASS above
    // prints it whole as 20000. Module aliases are matched against this string, so its field
    // widths and order must stay.
    if (add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X", pdev->vendor, pdev->device,
                       pdev->subsystem_vendor, pdev->subsystem_device, u8(pdev->class_ >> 16),
                       u8(pdev->class_ >> 8), u8(pdev->class_)))
        return -ENOMEM;
    return 0;
}

int pci_bus_num_vf(device*) { return 0; }

int pci_dma_configure(device* dev)
{
    // The DMA settings come from the device-tree node of the host bridge's parent, not from the
    // function's own node. Without such a node nothing is configured and the result is 0. The
    // bridge is released after its last use.
    device* bridge = pci_get_host_bridge_device(to_pci_dev(dev));
    int ret = 0;
    if (bridge->parent && bridge->parent->of_node)
        ret = of_dma_configure_id(dev, bridge->parent->of_node, true, nullptr);
    pci_put_host_bridge_device(bridge);
    return ret;
}

void pci_dma_cleanup(device*) {}

// A service driver takes the children of its service on ports of its type.
int pcie_port_bus_match(device* dev, device_driver* drv)
{
    // Checked before the conversions below, which are valid only for devices and drivers of this
    // bus.
    if (drv->bus != &pcie_port_bus_type || dev->bus != &pcie_port_bus_type)
        return 0;
    pcie_service_device* pciedev = to_pcie_device(dev);
    pcie_service_driver* driver = to_service_driver(drv);
    if (driver->service != pciedev->service)
        return 0;
    if (driver->port_type != PCIE_ANY_PORT && driver->port_type != pci_pcie_type(pciedev->port))
        return 0;
    return 1;
}

}  // namespace

const bus_type pci_bus_type = {
    .name = "pci",
    .bus_groups = pci_bus_groups,
    .dev_groups = pci_dev_groups,
    .drv_groups = pci_drv_groups,
    .match = pci_bus_match,
    .uevent = pci_uevent,
    .probe = pci_device_probe,
    .remove = pci_device_remove,
    .shutdown = pci_device_shutdown,
    .num_vf = pci_bus_num_vf,
    .dma_configure = pci_dma_configure,
    .dma_cleanup = pci_dma_cleanup,
    .override_allowed = false,
    .lock_parent = false,
};

const bus_type pcie_port_bus_type = {
    .name = "pci_express",
    .match = pcie_port_bus_match,
    .override_allowed = false,
    .lock_parent = false,
};

int __pci_register_driver(pci_driver* drv, module* owner, const char* mod_name)
{
    drv->driver.name = drv->name;
    drv->driver.bus = &pci_bus_type;
    drv->driver.owner = owner;
    drv->driver.mod_name = mod_name;
    drv->driver.groups = drv->groups;
    drv->driver.dev_groups = drv->dev_groups;
    // The list must be ready before driver_register, which can match present devices at once and
    // so walk it through pci_match_device.
    INIT_LIST_HEAD(&drv->dynids);
    return driver_register(&drv->driver);
}

void pci_unregister_driver(pci_driver* drv)
{
    // The driver is unregistered first: until its devices are unbound, matching and the driver
    // itself may still use the dynamic entries freed next.
    driver_unregister(&drv->driver);
    pci_free_dynids(drv);
}

// Passes null through and returns its argument, so a caller can take the reference and store the
// pointer in one expression.
pci_dev* pci_dev_get(pci_dev* dev)
{
    if (dev)
        get_device(&dev->dev);
    return dev;
}

void pci_dev_put(pci_dev* dev)
{
    if (dev)
        put_device(&dev->dev);
}

pci_driver* pci_dev_driver(const pci_dev* dev)
{
    if (dev->driver)
        return dev->driver;
    // Without a bound driver, a busy BAR or ROM shows that something has claimed the device all
    // the same. Null means neither was found.
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
        if (dev->resource[i].flags & IORESOURCE_BUSY) {
            pci_compat_driver.name = "compat";
            return &pci_compat_driver;
        }
    }
    return nullptr;
}

namespace {

int pci_driver_init()
{
    int ret = bus_register(&pci_bus_type);
    if (ret)
        return ret;
    return bus_register(&pcie_port_bus_type);
}
// Runs early in boot, because both bus types must be registered before drivers and devices can
// join them.
postcore_initcall(pci_driver_init);

}  // namespace

EXPORT_SYMBOL(__pci_register_driver);
EXPORT_SYMBOL(pci_unregister_driver);
EXPORT_SYMBOL(pci_dev_get);
EXPORT_SYMBOL(pci_dev_put);
EXPORT_SYMBOL(pci_dev_driver);
EXPORT_SYMBOL(pci_match_id);
EXPORT_SYMBOL(pci_bus_type);

}  // namespace orvek
