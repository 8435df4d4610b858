// Making devices visible to drivers, and stopping and removing devices and
// buses again (hot-unplug, rescans, a host bridge going away).
#include "pci.h"

#include <orvek/bitops.h>
#include <orvek/export.h>
#include <orvek/of.h>
#include <orvek/printk.h>

namespace orvek {

// Fixups, device files and the bridge power update all come before device_attach, so a driver that
// binds finds them done.
void pci_bus_add_device(pci_dev* dev)
{
    pcibios_bus_add_device(dev);
    pci_fixup_device(pci_fixup_final, dev);
    pci_device_added_files(dev);
    pci_bridge_d3_update(dev);

    // A device without a firmware node may always match; one with a node only if that node is
    // marked available.
    dev->match_driver = !dev->dev.of_node || of_device_is_available(dev->dev.of_node);
    int retval = device_attach(&dev->dev);
    if (retval < 0 && retval != -EPROBE_DEFER)
        pci_warn(dev, "device attach failed (%d)\n", retval);
    // Set whatever device_attach returned, since pci_stop_bus_device removes the device files only
    // when this bit is set.
    set_bit(PCI_DEV_ADDED, &dev->priv_flags);
}

void pci_bus_add_devices(const pci_bus* bus)
{
    auto* b = const_cast<pci_bus*>(bus);
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&b->devices)) {
        if (pci_dev_is_added(&dev))
            continue;
        pci_bus_add_device(&dev);
    }
    // Child buses wait until this bus's own devices are all added. Bridges added by an earlier
    // call are visited too, so new devices below an old bridge are still found.
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&b->devices)) {
        if (!pci_dev_is_added(&dev))
            continue;
        if (dev.subordinate)
            pci_bus_add_devices(dev.subordinate);
    }
}

namespace {

// Stops a bus's devices, last first.
void stop_devices_reverse(pci_bus* bus)
{
    // prev is read before pos is stopped, so the walk survives pos leaving the list. Devices A, B,
    // C stop as C, B, A.
    for (list_head *pos = bus->devices.prev, *prev = pos->prev; pos != &bus->devices; pos = prev, prev = pos->prev)
        pci_stop_bus_device(list_entry(pos, pci_dev, bus_list));
}

}  // namespace

// Works bottom up: devices below a bridge stop before the bridge's own driver is released. The
// device stays on its bus list, and a second call skips the driver and file teardown because the
// bit is clear.
void pci_stop_bus_device(pci_dev* dev)
{
    if (pci_bus* bus = dev->subordinate)
        stop_devices_reverse(bus);
    pci_pme_active(dev, false);
    if (pci_dev_is_added(dev)) {
        device_release_driver(&dev->dev);
        pci_device_removed_files(dev);
        clear_bit(PCI_DEV_ADDED, &dev->priv_flags);
    }
}

void pci_remove_bus(pci_bus* bus)
{
    {
        rwsem_write_guard guard(&pci_bus_sem);
        list_del(&bus->node);
        pci_bus_release_busn_res(bus);
    }
    pci_remove_legacy_files(bus);
    pci_proc_detach_bus(bus);
    if (bus->ops->remove_bus)
        bus->ops->remove_bus(bus);
    pcibios_remove_bus(bus);
    // Comes last because it drops a reference that may free the bus, which the steps above still
    // use.
    device_unregister(&bus->dev);
}

void pci_remove_bus_device(pci_dev* dev)
{
    if (pci_bus* bus = dev->subordinate) {
        for (pci_dev& child : list_entries<&pci_dev::bus_list>(&bus->devices))
            pci_remove_bus_device(&child);
        pci_remove_bus(bus);
        dev->subordinate = nullptr;
    }
    // A device already unregistered has nothing left to undo here.
    if (!device_is_registered(&dev->dev))
        return;
    device_del(&dev->dev);
    {
        rwsem_write_guard guard(&pci_bus_sem);
        list_del(&dev->bus_list);
    }
    pcie_aspm_exit_link_state(dev);
    pci_bridge_d3_update(dev);
    for (resource& res : dev->resource) {
        if (res.parent)
            release_resource(&res);
    }
    // May free dev, so nothing may touch it afterwards.
    put_device(&dev->dev);
}

void pci_stop_and_remove_bus_device(pci_dev* dev)
{
    pci_stop_bus_device(dev);
    pci_remove_bus_device(dev);
}

void pci_stop_and_remove_bus_device_locked(pci_dev* dev)
{
    pci_lock_rescan_remove();
    pci_stop_and_remove_bus_device(dev);
    pci_unlock_rescan_remove();
}

void pci_stop_root_bus(pci_bus* bus)
{
    if (!pci_is_root_bus(bus))
        return;
    pci_host_bridge* host_bridge = to_pci_host_bridge(bus->bridge);
    stop_devices_reverse(bus);
    device_release_driver(&host_bridge->dev);
}

void pci_remove_root_bus(pci_bus* bus)
{
    if (!pci_is_root_bus(bus))
        return;
    // Fetched first, as bus may be gone once pci_remove_bus returns.
    pci_host_bridge* host_bridge = to_pci_host_bridge(bus->bridge);
    for (pci_dev& child : list_entries<&pci_dev::bus_list>(&bus->devices))
        pci_remove_bus_device(&child);
    pci_remove_bus(bus);
    host_bridge->bus = nullptr;
    device_del(&host_bridge->dev);
}

EXPORT_SYMBOL(pci_bus_add_device);
EXPORT_SYMBOL(pci_bus_add_devices);
EXPORT_SYMBOL(pci_stop_and_remove_bus_device);
EXPORT_SYMBOL(pci_stop_and_remove_bus_device_locked);
EXPORT_SYMBOL(pci_remove_bus);
EXPORT_SYMBOL(pci_stop_root_bus);
EXPORT_SYMBOL(pci_remove_root_bus);

}  // namespace orvek
