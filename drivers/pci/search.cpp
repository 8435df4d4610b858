// Finding devices and buses: by IDs, class, domain, bus and slot. Every
// device returned carries a reference the caller drops with pci_dev_put.
#include "pci.h"

#include <orvek/export.h>

namespace orvek {

// Looks up devices through one ID matcher and buses through a walk of the bus tree. The device
// getters by ID or class fill in a pci_id_entry and pass it to pci_get_dev_by_id, which runs the
// matcher over the PCI bus type. Their from argument is a cursor: its reference is used up by the
// call, so a loop can feed each result into the next one. Bus lookups return plain pointers
// without taking a reference.
const pci_id_entry* pci_match_one_device(const pci_id_entry* id, const pci_dev* dev)
{
    if ((id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
        (id->device == PCI_ANY_ID || id->device == dev->device) &&
        (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
        (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
        !((id->class_ ^ dev->class_) & id->class_mask))
        return id;
    return nullptr;
}

namespace {

int match_pci_dev_by_id(device* dev, const void* data)
{
    return pci_match_one_device(static_cast<const pci_id_entry*>(data), to_pci_dev(dev)) != nullptr;
}

// Depth first, with the bus itself tested before its children.
pci_bus* pci_do_find_bus(pci_bus* bus, unsigned char busnr)
{
    if (bus->number == busnr)
        return bus;
    for (pci_bus& child : list_entries<&pci_bus::node>(&bus->children)) {
        if (pci_bus* found = pci_do_find_bus(&child, busnr))
            return found;
    }
    return nullptr;
}

}  // namespace

// The next device after `from` that matches, its reference taken and the
// one on `from` dropped.
pci_dev* pci_get_dev_by_id(const pci_id_entry* id, pci_dev* from)
{
    device* start = from ? &from->dev : nullptr;
    device* found = bus_find_device(&pci_bus_type, start, id, match_pci_dev_by_id);
    // Dropped after the search, which still needs from as its starting point.
    pci_dev_put(from);
    return found ? to_pci_dev(found) : nullptr;
}

pci_dev* pci_get_subsys(unsigned vendor, unsigned device, unsigned ss_vendor, unsigned ss_device, pci_dev* from)
{
    // A class mask of 0 makes the class test pass for every device.
    pci_id_entry id = {vendor, device, ss_vendor, ss_device, 0, 0, 0, 0};
    return pci_get_dev_by_id(&id, from);
}

pci_dev* pci_get_device(unsigned vendor, unsigned device, pci_dev* from)
{
    return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}

// All bits of the class code must match, the programming interface included.
pci_dev* pci_get_class(unsigned cls, pci_dev* from)
{
    pci_id_entry id = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, cls, PCI_ANY_ID, 0, 0};
    return pci_get_dev_by_id(&id, from);
}

pci_dev* pci_get_base_class(unsigned base_class, pci_dev* from)
{
    // Compares the top class byte alone: base class 0x03 becomes 0x030000 and matches 0x030200.
    pci_id_entry id = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, base_class << 16, 0xff0000, 0, 0};
    return pci_get_dev_by_id(&id, from);
}

bool pci_dev_present(const pci_id_entry* ids)
{
    // The table must end with an entry whose vendor, subvendor and class_mask are all zero.
    for (; ids->vendor || ids->subvendor || ids->class_mask; ids++) {
        if (pci_dev* found = pci_get_dev_by_id(ids, nullptr)) {
            pci_dev_put(found);
            return true;
        }
    }
    return false;
}

pci_dev* pci_get_domain_bus_and_slot(int domain, unsigned bus, unsigned devfn)
{
    pci_dev* dev = nullptr;
    // Each round gives up the reference on the previous device, so only the one returned is still
    // held.
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
        if (pci_domain_nr(dev->bus) == domain && dev->bus->number == bus && dev->devfn == devfn)
            return dev;
    }
    return nullptr;
}

pci_dev* pci_get_slot(pci_bus* bus, unsigned devfn)
{
    pci_dev* found = nullptr;
    rwsem_read_guard guard(&pci_bus_sem);
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
        if (dev.devfn == devfn) {
            // Taken while the lock still keeps the device on the list.
            found = pci_dev_get(&dev);
            break;
        }
    }
    return found;
}

// Steps through root buses; null starts at the first. from must be a root bus, since the end is
// recognised by the head of that list.
pci_bus* pci_find_next_bus(const pci_bus* from)
{
    rwsem_read_guard guard(&pci_bus_sem);
    list_head* n = from ? from->node.next : pci_root_buses.next;
    pci_bus* b = n != &pci_root_buses ? list_entry(n, pci_bus, node) : nullptr;
    return b;
}

pci_bus* pci_find_bus(int domain, int busnr)
{
    pci_bus* bus = nullptr;
    while ((bus = pci_find_next_bus(bus))) {
        // Several root buses can share a domain, so a miss under one moves on to the next.
        if (pci_domain_nr(bus) != domain)
            continue;
        if (pci_bus* found = pci_do_find_bus(bus, static_cast<unsigned char>(busnr)))
            return found;
    }
    return nullptr;
}

EXPORT_SYMBOL(pci_get_subsys);
EXPORT_SYMBOL(pci_get_device);
EXPORT_SYMBOL(pci_get_class);
EXPORT_SYMBOL(pci_get_base_class);
EXPORT_SYMBOL(pci_dev_present);
EXPORT_SYMBOL(pci_get_domain_bus_and_slot);
EXPORT_SYMBOL(pci_get_slot);
EXPORT_SYMBOL(pci_find_next_bus);
EXPORT_SYMBOL(pci_find_bus);

}  // namespace orvek
