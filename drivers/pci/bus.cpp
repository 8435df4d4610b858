// The bus hierarchy: references, the walk below a bus, a bus's windows, the
// host bridge above a bus, the rescan/remove mutex and the bus-speed texts.
#include "pci.h"

#include <orvek/export.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

namespace orvek {

// Holds the shared state of the bus hierarchy and the helpers that move through it. Downward, the
// walk enters each bridge's subordinate bus; upward, parent links lead to the root bus and its
// host bridge. pci_bus_sem is held for reading during a walk, while the rescan/remove mutex is
// taken and released by callers through its own pair of functions. Link speeds pass through two
// tables, from the status field to a speed code and from the code to a text.
LIST_HEAD(pci_root_buses);
DECLARE_RWSEM(pci_bus_sem);
int pci_flags;

namespace {

DEFINE_MUTEX(pci_rescan_remove_lock);

}  // namespace

// Accepts null and returns its argument, so a reference can be taken within an assignment.
pci_bus* pci_bus_get(pci_bus* bus)
{
    if (bus)
        get_device(&bus->dev);
    return bus;
}

void pci_bus_put(pci_bus* bus)
{
    if (bus)
        put_device(&bus->dev);
}

// Goes depth first without recursion, each bridge before the devices behind it. The caller must
// hold pci_bus_sem. A non-zero return from cb ends the whole walk but is not passed on.
void pci_walk_bus_locked(pci_bus* top, int (*cb)(pci_dev* dev, void* data), void* data)
{
    pci_bus* bus = top;
    list_head* next = top->devices.next;
    for (;;) {
        if (next == &bus->devices) {
            // The end of a bus: back to the bridge's own bus, after it.
            if (bus == top)
                break;
            next = bus->self->bus_list.next;
            bus = bus->self->bus;
            continue;
        }
        pci_dev* dev = list_entry(next, pci_dev, bus_list);
        // The next step is chosen before cb runs, so a subordinate bus that cb adds to this device
        // is not entered.
        if (dev->subordinate) {
            next = dev->subordinate->devices.next;
            bus = dev->subordinate;
        } else {
            next = dev->bus_list.next;
        }
        if (cb(dev, data))
            break;
    }
}

void pci_walk_bus(pci_bus* top, int (*cb)(pci_dev* dev, void* data), void* data)
{
    rwsem_read_guard guard(&pci_bus_sem);
    pci_walk_bus_locked(top, cb, data);
}

// Numbers the fixed slots first and the listed windows after them: n equal to
// PCI_BUS_NUM_RESOURCES gives the first list entry. A null result can be an empty slot as well as
// the end, so it need not end a caller's loop.
resource* pci_bus_resource_n(const pci_bus* bus, unsigned n)
{
    if (n < PCI_BUS_NUM_RESOURCES)
        return bus->resource[n];
    n -= PCI_BUS_NUM_RESOURCES;
    for (bus_window_entry& w : list_entries<&bus_window_entry::list>(const_cast<list_head*>(&bus->resources))) {
        if (n-- == 0)
            return w.res;
    }
    return nullptr;
}

void pci_bus_add_resource(pci_bus* bus, resource* res, unsigned int flags)
{
    auto* w = static_cast<bus_window_entry*>(kzalloc(sizeof(bus_window_entry), GFP_KERNEL));
    if (!w) {
        // The caller gets no error; the window is just missing from the bus.
        dev_err(&bus->dev, "can't add %pR resource\n", res);
        return;
    }
    w->res = res;
    w->flags = flags;
    list_add_tail(&w->list, &bus->resources);
}

// Frees the list entries but not the resources they point to.
void pci_bus_remove_resources(pci_bus* bus)
{
    for (resource*& r : bus->resource)
        r = nullptr;
    for (bus_window_entry& w : list_entries<&bus_window_entry::list>(&bus->resources)) {
        list_del(&w.list);
        kfree(&w);
    }
}

pci_host_bridge* pci_find_host_bridge(pci_bus* bus)
{
    while (bus->parent)
        bus = bus->parent;
    return to_pci_host_bridge(bus->bridge);
}

// Takes a reference, which pci_put_host_bridge_device gives back.
device* pci_get_host_bridge_device(pci_dev* dev)
{
    return get_device(&pci_find_host_bridge(dev->bus)->dev);
}

void pci_put_host_bridge_device(device* dev) { put_device(dev); }

void pci_set_host_bridge_release(pci_host_bridge* bridge, void (*release_fn)(pci_host_bridge*), void* release_data)
{
    bridge->release_fn = release_fn;
    bridge->release_data = release_data;
}

void pci_free_host_bridge(pci_host_bridge* bridge) { put_device(&bridge->dev); }

void pci_lock_rescan_remove() { mutex_lock(&pci_rescan_remove_lock); }
void pci_unlock_rescan_remove() { mutex_unlock(&pci_rescan_remove_lock); }

bool no_pci_devices()
{
    device* dev = bus_find_device(&pci_bus_type, nullptr, nullptr, device_match_any);
    // After the put the pointer is only compared with null, not followed.
    put_device(dev);
    return dev == nullptr;
}

bool pcie_relaxed_ordering_enabled(pci_dev* dev)
{
    u16 v;
    // The result can be ignored: a failed read leaves v at 0, and the answer is then false.
    pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &v);
    return (v & PCI_EXP_DEVCTL_RELAX_EN) != 0;
}

namespace {

constexpr const char* speed_strings[26] = {
    "33 MHz PCI", "66 MHz PCI", "66 MHz PCI-X", "100 MHz PCI-X", "133 MHz PCI-X", nullptr, nullptr, nullptr,
    nullptr, "66 MHz PCI-X 266", "100 MHz PCI-X 266", "133 MHz PCI-X 266", "Unknown AGP", "1x AGP", "2x AGP",
    "4x AGP", "8x AGP", "66 MHz PCI-X 533", "100 MHz PCI-X 533", "133 MHz PCI-X 533", "2.5 GT/s PCIe",
    "5.0 GT/s PCIe", "8.0 GT/s PCIe", "16.0 GT/s PCIe", "32.0 GT/s PCIe", "64.0 GT/s PCIe",
};

}  // namespace

// Link status field 3 gives 0x16, which is entry 22 of the texts, "8.0 GT/s PCIe". Field values
// without a listed speed give PCI_SPEED_UNKNOWN.
const unsigned char pcie_link_speed[16] = {
    PCI_SPEED_UNKNOWN, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, PCI_SPEED_UNKNOWN,
    PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
    PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN, PCI_SPEED_UNKNOWN,
};

const char* pci_speed_string(unsigned speed)
{
    // Codes past the table give "Unknown", but the gap at 5 to 8 returns null.
    if (speed < ARRAY_SIZE(speed_strings))
        return speed_strings[speed];
    return "Unknown";
}

void pcie_update_link_speed(pci_bus* bus, u16 link_status)
{
    bus->cur_bus_speed = pcie_link_speed[link_status & PCI_EXP_LNKSTA_CLS];
}

// Recurses through all child buses; a bus without children returns its own number.
unsigned char pci_bus_max_busnr(pci_bus* bus)
{
    unsigned char max = bus->number;
    for (pci_bus& child : list_entries<&pci_bus::node>(&bus->children)) {
        unsigned char n = pci_bus_max_busnr(&child);
        if (n > max)
            max = n;
    }
    return max;
}

// pci_walk_bus is exported but pci_walk_bus_locked is not, so modules get the walk that takes the
// semaphore itself.
EXPORT_SYMBOL(pci_root_buses);
EXPORT_SYMBOL(pci_bus_get);
EXPORT_SYMBOL(pci_bus_put);
EXPORT_SYMBOL_GPL(pci_walk_bus);
EXPORT_SYMBOL(pci_find_host_bridge);
EXPORT_SYMBOL_GPL(pci_set_host_bridge_release);
EXPORT_SYMBOL(pci_free_host_bridge);
EXPORT_SYMBOL_GPL(pci_lock_rescan_remove);
EXPORT_SYMBOL_GPL(pci_unlock_rescan_remove);
EXPORT_SYMBOL(no_pci_devices);
EXPORT_SYMBOL_GPL(pci_speed_string);
EXPORT_SYMBOL(pci_flags);

}  // namespace orvek
