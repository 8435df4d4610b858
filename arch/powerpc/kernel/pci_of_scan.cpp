// Building PCI devices and buses straight from the device tree, for
// controllers whose probe mode says so: each child node with a "reg" is a
// function, identified and given its resources by its properties, and each
// bridge node's "bus-range" and "ranges" make the bus behind it.
#include <orvek/arch/pci-bridge.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Builds the PCI tree by recursion: __of_scan_bus creates a device for each usable child node,
// then enters each bridge on the bus, and of_scan_pci_bridge sets up the bus behind it and returns
// to __of_scan_bus if the controller's scan mode asks for that. Device addresses and sizes come
// from property cells, not from sizing BARs. pci_parse_of_flags decodes the first address cell for
// device entries and bridge windows alike, and a zero result makes its callers skip the entry.
// Property addresses are bus addresses, and pcibios_bus_to_resource turns them into CPU resources.
u32 get_int_prop(device_node* np, const char* name, u32 def)
{
    int len;
    auto* prop = static_cast<const be32*>(of_get_property(np, name, &len));
    if (prop && len >= 4)
        return be32_to_cpu(*prop);
    return def;
}

void of_pci_parse_addrs(device_node* node, pci_dev* dev)
{
    int proplen;
    bool mark_unset = false;
    auto* addrs = static_cast<const be32*>(of_get_property(node, "assigned-addresses", &proplen));
    if (!addrs || !proplen) {
        addrs = static_cast<const be32*>(of_get_property(node, "reg", &proplen));
        if (!addrs || !proplen)
            return;
        // "reg" tells the kind and size of each region but not an assigned address, so these
        // resources are marked as still needing one.
        mark_unset = true;
    }
    // An entry is five cells, 20 bytes: one for space and register, two for the base, two for the
    // size. A shorter tail is ignored.
    for (; proplen >= 20; proplen -= 20, addrs += 5) {
        u32 addr0 = be32_to_cpu(addrs[0]);
        unsigned int flags = pci_parse_of_flags(addr0, 0);
        // Configuration space decodes to 0, so the entry in "reg" that only names the function is
        // passed over here.
        if (!flags)
            continue;
        u64 base = (u64(be32_to_cpu(addrs[1])) << 32) | be32_to_cpu(addrs[2]);
        u64 size = (u64(be32_to_cpu(addrs[3])) << 32) | be32_to_cpu(addrs[4]);
        if (!size)
            continue;
        // The low byte is the configuration register of the BAR: 0x18 gives (0x18 - 0x10) >> 2,
        // resource 2.
        unsigned i = addr0 & 0xff;
        resource* res;
        if (PCI_BASE_ADDRESS_0 <= i && i <= 0x24) {
            res = &dev->resource[(i - PCI_BASE_ADDRESS_0) >> 2];
        } else if (i == dev->rom_base_reg) {
            res = &dev->resource[PCI_ROM_RESOURCE];
            flags |= IORESOURCE_READONLY;
        } else {
            printk(KERN_ERR "PCI: bad cfg reg num 0x%x\n", i);
            continue;
        }
        res->flags = flags;
        if (mark_unset)
            res->flags |= IORESOURCE_UNSET;
        res->name = pci_name(dev);
        // The end is inclusive: base 0x80000000 with size 0x1000 ends at 0x80000fff. Zero sizes
        // were skipped above, so the end never falls below the base that way.
        pci_bus_region region = {base, base + size - 1};
        pcibios_bus_to_resource(dev->bus, res, &region);
    }
}

void __of_scan_bus(device_node* node, pci_bus* bus, int rescan_existing)
{
    for (device_node* child = of_get_next_available_child(node, nullptr); child;
         child = of_get_next_available_child(node, child)) {
        int reglen;
        auto* reg = static_cast<const be32*>(of_get_property(child, "reg", &reglen));
        if (!reg || reglen < 20)
            continue;
        // Bits 8 to 15 hold device and function: a first cell of 0x5900 gives devfn 0x59, device
        // 11 function 1.
        int devfn = int((be32_to_cpu(reg[0]) >> 8) & 0xff);
        // A function already on the bus is kept as it is, which lets a rescan add only new ones.
        // The lookup takes a reference, dropped at once because only existence matters.
        if (pci_dev* dev = pci_get_slot(bus, unsigned(devfn))) {
            pci_dev_put(dev);
            continue;
        }
        of_create_pci_dev(child, bus, devfn);
    }
    // The flag covers this bus alone: of_scan_pci_bridge enters the buses below with 0, even
    // during a rescan.
    if (!rescan_existing)
        pcibios_setup_bus_self(bus);
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
        if (pci_is_bridge(&dev))
            of_scan_pci_bridge(&dev);
    }
}

}  // namespace

// Bits 24 and 25 choose the space: 1 is I/O, 2 is 32-bit memory, 3 is 64-bit memory. For example
// 0x43001010 gives 64-bit prefetchable memory at register 0x10.
unsigned int pci_parse_of_flags(u32 addr0, int bridge)
{
    unsigned int flags = 0, as = addr0 & 0x03000000u;
    if (as == 0x02000000u) {
        flags = IORESOURCE_MEM | 0x0;
    } else if (as == 0x03000000u) {
        flags = IORESOURCE_MEM | IORESOURCE_MEM_64 | PCI_BASE_ADDRESS_MEM_TYPE_64;
    }
    // At this point flags is nonzero only for memory, so the prefetch bit has no effect on an I/O
    // entry.
    if (flags) {
        if (addr0 & 0x20000000u)
            flags |= 0x2;
        if (addr0 & 0x40000000u)
            flags |= IORESOURCE_PREFETCH | PCI_BASE_ADDRESS_MEM_PREFETCH;
    } else if (as == 0x01000000u) {
        flags = IORESOURCE_IO | PCI_BASE_ADDRESS_SPACE_IO;
    }
    if (flags) {
        flags |= IORESOURCE_SIZEALIGN;
        // A bridge window's low byte names no BAR, so the ROM test applies to device entries only.
        if (!bridge && (addr0 & 0xff) == 0x30)
            flags |= IORESOURCE_READONLY;
    }
    return flags;
}

// The order matters: the name must be set before of_pci_parse_addrs, which stores pci_name in the
// resources, and so must rom_base_reg, which it compares with the register number. Returns null if
// allocation fails.
pci_dev* of_create_pci_dev(device_node* node, pci_bus* bus, int devfn)
{
    pci_dev* dev = pci_alloc_dev(bus);
    if (!dev)
        return nullptr;
    dev->dev.of_node = of_node_get(node);
    dev->dev.parent = bus->bridge;
    dev->dev.bus = &pci_bus_type;
    dev->devfn = unsigned(devfn);
    dev->multifunction = false;
    set_pcie_port_type(dev);
    pci_dev_assign_slot(dev);
    // Missing IDs become 0xffff, the value a configuration read returns when no device answers.
    dev->vendor = u16(get_int_prop(node, "vendor-id", 0xffff));
    dev->device = u16(get_int_prop(node, "device-id", 0xffff));
    dev->subsystem_vendor = u16(get_int_prop(node, "subsystem-vendor-id", 0));
    dev->subsystem_device = u16(get_int_prop(node, "subsystem-id", 0));
    dev->cfg_size = pci_cfg_space_size(dev);
    dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(bus), dev->bus->number, PCI_SLOT(unsigned(devfn)),
                 PCI_FUNC(unsigned(devfn)));
    dev->class_ = get_int_prop(node, "class-code", 0);
    dev->revision = u8(get_int_prop(node, "revision-id", 0));
    dev->current_state = PCI_UNKNOWN;
    dev->error_state = pci_channel_io_normal;
    dev->dma_mask = 0xffffffffu;
    // Early fixups see the IDs, class and revision, but run before the header type and resources
    // are filled in.
    pci_fixup_device(pci_fixup_early, dev);

    const char* type = static_cast<const char*>(of_get_property(node, "device_type", nullptr));
    if (!type)
        type = "";
    if (!strcmp(type, "pci") || !strcmp(type, "pciex")) {
        dev->hdr_type = PCI_HEADER_TYPE_BRIDGE;
        dev->rom_base_reg = PCI_ROM_ADDRESS1;
        set_pcie_hotplug_bridge(dev);
    } else if (!strcmp(type, "cardbus")) {
        dev->hdr_type = PCI_HEADER_TYPE_CARDBUS;
    } else {
        dev->hdr_type = PCI_HEADER_TYPE_NORMAL;
        dev->rom_base_reg = PCI_ROM_ADDRESS;
        dev->irq = 0;
    }
    of_pci_parse_addrs(node, dev);
    // The device joins the bus last, once its resources are in place.
    pci_device_add(dev, bus);
    return dev;
}

void of_scan_pci_bridge(pci_dev* dev)
{
    device_node* node = dev->dev.of_node;
    if (!node)
        return;
    int len;
    auto* busrange = static_cast<const be32*>(of_get_property(node, "bus-range", &len));
    // Exactly two cells are accepted, the first and the last bus number behind the bridge.
    if (!busrange || len != 8) {
        printk(KERN_DEBUG "Can't get bus-range for PCI-PCI bridge %pOF\n", node);
        return;
    }
    auto* ranges = static_cast<const be32*>(of_get_property(node, "ranges", &len));
    if (!ranges) {
        printk(KERN_DEBUG "Can't get ranges for PCI-PCI bridge %pOF\n", node);
        return;
    }
    int first = int(be32_to_cpu(busrange[0]));
    // A bus that already exists is reused, so scanning the same bridge again does not add a second
    // one.
    pci_bus* bus = pci_find_bus(pci_domain_nr(dev->bus), first);
    if (!bus) {
        bus = pci_add_new_bus(dev->bus, dev, first);
        if (!bus) {
            printk(KERN_ERR "Failed to create pci bus for %pOF\n", node);
            return;
        }
    }
    bus->primary = dev->bus->number;
    pci_bus_insert_busn_res(bus, first, int(be32_to_cpu(busrange[1])));
    bus->bridge_ctl = 0;

    // The bus windows are the bridge device's own resource entries, not copies. Clearing the flags
    // also drops windows from an earlier scan and lets the loop below see whether the I/O slot is
    // taken.
    for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; ++i) {
        bus->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];
        bus->resource[i]->flags = 0;
    }
    // Slot 0 is for the I/O window; memory windows fill the slots from 1 on, in property order.
    int i = 1;
    // Each entry has eight cells: three of child address, three of parent address and two of size.
    // The parent address is not read.
    for (; len >= 32; len -= 32, ranges += 8) {
        unsigned int flags = pci_parse_of_flags(be32_to_cpu(ranges[0]), 1);
        u64 size = (u64(be32_to_cpu(ranges[6])) << 32) | be32_to_cpu(ranges[7]);
        if (flags == 0 || size == 0)
            continue;
        resource* res;
        if (flags & IORESOURCE_IO) {
            res = bus->resource[0];
            if (res->flags) {
                printk(KERN_ERR "PCI: ignoring extra I/O range for bridge %pOF\n", node);
                continue;
            }
        } else {
            if (i >= PCI_BUS_NUM_RESOURCES) {
                printk(KERN_ERR "PCI: too many memory ranges for bridge %pOF\n", node);
                continue;
            }
            res = bus->resource[i];
            ++i;
        }
        res->flags = flags;
        u64 start = (u64(be32_to_cpu(ranges[1])) << 32) | be32_to_cpu(ranges[2]);
        pci_bus_region region = {start, start + size - 1};
        pcibios_bus_to_resource(dev->bus, res, &region);
    }
    snprintf(bus->name, sizeof bus->name, "PCI Bus %04x:%02x", pci_domain_nr(bus), bus->number);

    pci_controller* hose = pci_bus_to_host(bus);
    int mode = pci_probe_normal;
    if (hose->hooks.scan_mode)
        mode = hose->hooks.scan_mode(bus);
    // Any other mode leaves the new bus without a scan.
    if (mode == pci_probe_devtree)
        __of_scan_bus(node, bus, 0);
    else if (mode == pci_probe_normal)
        pci_scan_child_bus(bus);
}

void of_scan_bus(device_node* node, pci_bus* bus) { __of_scan_bus(node, bus, 0); }
void of_rescan_bus(device_node* node, pci_bus* bus) { __of_scan_bus(node, bus, 1); }

}  // namespace orvek
