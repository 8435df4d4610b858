// Discovering one function: the vendor-ID probe with its retry-status wait,
// the record's set-up from the configuration header (IDs, class, header
// type, interrupt pin, BAR sizes, bridge windows, PCIe port type), and
// adding it to its bus with the PCIe settings that must be right before any
// driver runs (payload size, tags, relaxed ordering, LTR, SERR forwarding,
// completion boundary), plus the hierarchy-wide payload-size policy.
#include "pci.h"

#include <orvek/bitmap.h>
#include <orvek/delay.h>
#include <orvek/export.h>
#include <orvek/hexdump.h>
#include <orvek/interrupt.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

// Turns a bus and function number into a registered device: the vendor ID is read, a record is
// allocated and filled from the header, PCIe settings are applied, and the record joins the bus
// list and the driver core. The record holds a reference to its bus from allocation until
// pci_release_dev. Several settings are copied from or checked against the upstream bridge, so
// bridges have to be set up before the devices below them. mps_policy is shared by two stages:
// pci_configure_mps acts while a device is added, and pcie_bus_configure_settings later acts on a
// whole hierarchy.
int mps_policy = PCIE_BUS_DEFAULT;
bool pci_early_dump;

namespace {

bool pci_bus_crs_vendor_id(u32 l) { return (l & 0xffff) == 0x0001; }

bool pci_bus_wait_crs(pci_bus* bus, int devfn, u32* l, int timeout)
{
    int delay = 1;
    if (!pci_bus_crs_vendor_id(*l))
        return true;
    // A timeout of 0 asks once and does not wait.
    if (!timeout)
        return false;
    while (pci_bus_crs_vendor_id(*l)) {
        // The sleeps double, so the time slept so far is delay - 1: after 1, 2 and 4 ms, delay is
        // 8 and 7 ms have passed. The next sleep is what is compared with the timeout, so the
        // total can exceed it: with a timeout of 100 the loop gives up at delay 128, after 127 ms.
        if (delay > timeout) {
            pr_warn("pci %04x:%02x:%02x.%d: not ready after %dms; giving up\n", pci_domain_nr(bus), bus->number,
                    PCI_SLOT(unsigned(devfn)), PCI_FUNC(unsigned(devfn)), delay - 1);
            return false;
        }
        if (delay >= 1000)
            pr_info("pci %04x:%02x:%02x.%d: not ready after %dms; waiting\n", pci_domain_nr(bus), bus->number,
                    PCI_SLOT(unsigned(devfn)), PCI_FUNC(unsigned(devfn)), delay - 1);
        msleep(unsigned(delay));
        delay *= 2;
        // The answer goes straight into *l, so the loop condition tests the new value and the
        // caller ends up with the real ID.
        if (pci_bus_read_config_dword(bus, unsigned(devfn), PCI_VENDOR_ID, l))
            return false;
    }
    if (delay >= 1000)
        pr_info("pci %04x:%02x:%02x.%d: ready after %dms\n", pci_domain_nr(bus), bus->number,
                PCI_SLOT(unsigned(devfn)), PCI_FUNC(unsigned(devfn)), delay - 1);
    return true;
}

}  // namespace

bool pci_bus_generic_read_dev_vendor_id(pci_bus* bus, int devfn, u32* l, int timeout)
{
    if (pci_bus_read_config_dword(bus, unsigned(devfn), PCI_VENDOR_ID, l))
        return false;
    // All ones is what a read returns when no function answers. The patterns with a half or both
    // halves zero are taken as an empty slot as well.
    if (*l == 0xffffffffu || *l == 0 || *l == 0x0000ffff || *l == 0xffff0000u)
        return false;
    if (pci_bus_crs_vendor_id(*l))
        return pci_bus_wait_crs(bus, devfn, l, timeout);
    return true;
}

bool pci_bus_read_dev_vendor_id(pci_bus* bus, int devfn, u32* l, int timeout)
{
    pci_dev* bridge = bus->self;
    // The IDT switch port needs its own probe sequence.
    if (bridge && bridge->vendor == 0x111d && bridge->device == 0x80b5)
        return pci_idt_bus_quirk(bus, devfn, l, timeout) != 0;
    return pci_bus_generic_read_dev_vendor_id(bus, devfn, l, timeout);
}

const char* pci_resource_name(pci_dev* dev, unsigned i)
{
    static const char* const bar_name[] = {"BAR 0", "BAR 1", "BAR 2", "BAR 3", "BAR 4", "BAR 5", "ROM",
                                           "bridge window", "bridge window", "bridge window"};
    static const char* const cardbus_name[] = {"BAR 1", "unknown", "unknown", "unknown", "unknown", "unknown",
                                               "CardBus bridge window 0", "CardBus bridge window 1",
                                               "CardBus bridge window 0", "CardBus bridge window 1"};
    // Both tables have ten entries, so this one bound protects either lookup.
    if (i >= ARRAY_SIZE(bar_name))
        return "unknown";
    return dev->hdr_type == PCI_HEADER_TYPE_CARDBUS ? cardbus_name[i] : bar_name[i];
}

namespace {

// The BAR's own low bits are kept in the flags beside the generic ones. A value of 0xe000000c, for
// example, has the I/O bit clear, the prefetch bit (8) set and the 64-bit type (4), and so becomes
// a prefetchable 64-bit memory resource.
unsigned long decode_bar(u32 bar)
{
    if ((bar & PCI_BASE_ADDRESS_SPACE_IO) == PCI_BASE_ADDRESS_SPACE_IO)
        return (bar & 0x3) | IORESOURCE_IO;
    unsigned long flags = (bar & 0xf) | IORESOURCE_MEM;
    if (bar & PCI_BASE_ADDRESS_MEM_PREFETCH)
        flags |= IORESOURCE_PREFETCH;
    if ((bar & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64)
        flags |= IORESOURCE_MEM_64;
    return flags;
}

}  // namespace

// Sizes one BAR by writing ones to it and seeing which bits stick, then fills res with the address
// range. The result is 1 when the BAR took two registers, which tells pci_read_bases to skip the
// second, and 0 otherwise. Failure is not returned; it shows as res->flags being 0.
int __pci_read_base(pci_dev* dev, pci_bar_type type, resource* res, unsigned int pos)
{
    u16 orig_cmd = 0;
    // For the ROM register just the address bits are written as ones, so sizing does not switch on
    // the ROM's enable bit.
    u32 l = 0, sz = 0, mask = type == pci_bar_mem32 && pos == dev->rom_base_reg ? PCI_ROM_ADDRESS_MASK : ~0u;
    u64 l64, sz64, mask64;
    pci_bus_region region, inverted_region;
    const char* res_name = pci_resource_name(dev, unsigned(res - dev->resource));

    // While a BAR holds the test pattern the device would answer at the wrong addresses, so I/O
    // and memory decoding are turned off first. Devices marked mmio_always_on are sized with
    // decoding left on.
    if (!dev->mmio_always_on) {
        pci_read_config_word(dev, PCI_COMMAND, &orig_cmd);
        if (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
            pci_write_config_word(dev, PCI_COMMAND, u16(orig_cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));
    }
    res->name = pci_name(dev);

    pci_read_config_dword(dev, int(pos), &l);
    pci_write_config_dword(dev, int(pos), l | mask);
    pci_read_config_dword(dev, int(pos), &sz);
    pci_write_config_dword(dev, int(pos), l);

    // A memory BAR has bit 0 clear and an I/O BAR has bit 1 clear, so all ones cannot be a real
    // answer and is treated as no BAR.
    if (sz == 0xffffffffu)
        sz = 0;
    if (l == 0xffffffffu)
        l = 0;

    if (type == pci_bar_unknown) {
        res->flags = decode_bar(l) | IORESOURCE_SIZEALIGN;
        if (res->flags & IORESOURCE_IO) {
            l64 = l & PCI_BASE_ADDRESS_IO_MASK;
            sz64 = sz & PCI_BASE_ADDRESS_IO_MASK;
            mask64 = PCI_BASE_ADDRESS_IO_MASK & 0xffffffffu;
        } else {
            l64 = l & PCI_BASE_ADDRESS_MEM_MASK;
            sz64 = sz & PCI_BASE_ADDRESS_MEM_MASK;
            mask64 = PCI_BASE_ADDRESS_MEM_MASK;
        }
    } else {
        if (l & PCI_ROM_ADDRESS_ENABLE)
            res->flags |= IORESOURCE_ROM_ENABLE;
        l64 = l & PCI_ROM_ADDRESS_MASK;
        sz64 = sz & PCI_ROM_ADDRESS_MASK;
        mask64 = PCI_ROM_ADDRESS_MASK;
    }
    // A 64-bit BAR spans the next register, even when it is unused.
    const bool is64 = (res->flags & IORESOURCE_MEM_64) != 0;

    // l and sz are reused for the upper register, and the halves are joined before the size is
    // worked out. A BAR of 4 GB or more has no writable address bits in its lower half, so that
    // half alone would look empty.
    if (is64) {
        pci_read_config_dword(dev, int(pos + 4), &l);
        pci_write_config_dword(dev, int(pos + 4), ~0u);
        pci_read_config_dword(dev, int(pos + 4), &sz);
        pci_write_config_dword(dev, int(pos + 4), l);
        l64 |= u64(l) << 32;
        sz64 |= u64(sz) << 32;
        mask64 |= u64(~0u) << 32;
    }

    // Decoding is restored before the first jump to the exit labels, so each way out leaves the
    // command register as it was found.
    if (!dev->mmio_always_on && (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)))
        pci_write_config_word(dev, PCI_COMMAND, orig_cmd);

    if (!sz64)
        goto fail;

    {
        // The size is the lowest address bit that could be written. If sz64 masks to 0xfff00000,
        // then size_bits & -size_bits is 0x100000, a BAR of 1 MB.
        u64 size_bits = sz64 & mask64;
        u64 size = size_bits ? size_bits & -size_bits : 0;
        // A BAR that reads back its own value with the low bits of its size
        // not all writable cannot be sized.
        if (!size || (l64 == sz64 && ((l64 | (size - 1)) & mask64) != mask64)) {
            pci_info(dev, "[Firmware Bug]: %s: invalid; can't size\n", res_name);
            goto fail;
        }
        sz64 = size;
    }

    if (res->flags & IORESOURCE_MEM_64) {
        if (sz64 > 0x100000000ull) {
            // The slot stays marked as a memory resource, but unset and disabled, with a
            // placeholder range of 0 to 0xffffffff.
            res->flags |= IORESOURCE_UNSET | IORESOURCE_DISABLED;
            res->start = 0;
            res->end = 0xffffffffu;
            pci_err(dev, "%s: can't handle BAR larger than 4GB (size %#010llx)\n", res_name,
                    (unsigned long long)sz64);
            goto out;
        }
        // The size fits although the address does not, so the size is kept as a range from 0: a
        // BAR of 0x10000 bytes becomes 0 to 0xffff. IORESOURCE_UNSET says that this is not a real
        // address and one has still to be assigned.
        if (l64 >> 32) {
            res->flags |= IORESOURCE_UNSET;
            res->start = 0;
            res->end = resource_size_t(sz64 - 1);
            pci_info(dev, "%s: can't handle BAR above 4GB (bus address %#010llx)\n", res_name,
                     (unsigned long long)l64);
            goto out;
        }
    }

    region.start = l64;
    region.end = l64 + sz64 - 1;
    pcibios_bus_to_resource(dev->bus, res, &region);
    // The range is translated to a CPU address and back. If the start does not survive the round
    // trip, the host bridge does not map that bus address, and just the size is kept.
    pcibios_resource_to_bus(dev->bus, &inverted_region, res);
    if (inverted_region.start != region.start) {
        res->flags |= IORESOURCE_UNSET;
        res->start = 0;
        res->end = resource_size_t(region.end - region.start);
        pci_info(dev, "%s: initial BAR value %#010llx invalid\n", res_name, (unsigned long long)region.start);
    }
    goto out;

fail:
    // Zero flags mark the slot as unused. is64 was taken before this, so a failed 64-bit BAR still
    // makes the caller skip its second register.
    res->flags = 0;
out:
    if (res->flags)
        pci_info(dev, "%s %pR\n", res_name, res);
    return is64 ? 1 : 0;
}

void pci_read_bases(pci_dev* dev, unsigned int howmany, int rom_offset)
{
    if (dev->non_compliant_bars || dev->is_virtfn)
        return;
    for (unsigned pos = 0; pos < howmany; pos++) {
        resource* res = &dev->resource[pos];
        unsigned reg = PCI_BASE_ADDRESS_0 + (pos << 2);
        // A 64-bit BAR at position 0 uses registers 0x10 and 0x14, so the call returns 1, the loop
        // continues with position 2 at 0x18, and resource 1 stays empty.
        pos += unsigned(__pci_read_base(dev, pci_bar_unknown, res, reg));
    }
    if (rom_offset) {
        resource* res = &dev->resource[PCI_ROM_RESOURCE];
        // Must be set before the call below, which compares its register with rom_base_reg to
        // choose the write mask. The flags are preset too, since the ROM register has no type bits
        // to decode. A rom_offset of 0 means there is no ROM to read.
        dev->rom_base_reg = u8(rom_offset);
        res->flags = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_READONLY | IORESOURCE_SIZEALIGN;
        __pci_read_base(dev, pci_bar_mem32, res, unsigned(rom_offset));
    }
}

namespace {

// The registers hold the top address bits of the window's first and last block. Base 0x20 and
// limit 0x30 give 0x2000 and 0x3000, and adding the 4 KB block size less one makes the window
// 0x2000 to 0x3fff. With io_window_1k two more bits count and blocks are 1 KB.
void pci_read_bridge_io(pci_dev* dev, resource* res, bool log)
{
    unsigned long io_mask = dev->io_window_1k ? 0xfc : 0xf0;
    unsigned long io_granularity = dev->io_window_1k ? 0x400 : 0x1000;
    u8 io_base_lo, io_limit_lo;
    pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
    pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit_lo);
    unsigned long base = (io_base_lo & io_mask) << 8;
    unsigned long limit = (io_limit_lo & io_mask) << 8;
    if ((io_base_lo & PCI_IO_RANGE_TYPE_MASK) == PCI_IO_RANGE_TYPE_32) {
        u16 io_base_hi, io_limit_hi;
        pci_read_config_word(dev, PCI_IO_BASE_UPPER16, &io_base_hi);
        pci_read_config_word(dev, PCI_IO_LIMIT_UPPER16, &io_limit_hi);
        base |= static_cast<unsigned long>(io_base_hi) << 16;
        limit |= static_cast<unsigned long>(io_limit_hi) << 16;
    }
    // A base above the limit means that the window is closed; res is then left untouched.
    if (base <= limit) {
        res->flags = (io_base_lo & PCI_IO_RANGE_TYPE_MASK) | IORESOURCE_IO;
        pci_bus_region region = {base, limit + io_granularity - 1};
        pcibios_bus_to_resource(dev->bus, res, &region);
        if (log)
            pci_info(dev, "  bridge window %pR\n", res);
    }
}

// Works in blocks of 1 MB: base 0xe000 and limit 0xe010 become 0xe0000000 and 0xe0100000, and the
// added 0xfffff makes the window 0xe0000000 to 0xe01fffff. A closed window leaves res as it was.
void pci_read_bridge_mmio(pci_dev* dev, resource* res, bool log)
{
    u16 mem_base_lo, mem_limit_lo;
    pci_read_config_word(dev, PCI_MEMORY_BASE, &mem_base_lo);
    pci_read_config_word(dev, PCI_MEMORY_LIMIT, &mem_limit_lo);
    unsigned long base = (static_cast<unsigned long>(mem_base_lo) & 0xfff0) << 16;
    unsigned long limit = (static_cast<unsigned long>(mem_limit_lo) & 0xfff0) << 16;
    if (base <= limit) {
        res->flags = (mem_base_lo & 0xf) | IORESOURCE_MEM;
        pci_bus_region region = {base, limit + 0xfffff};
        pcibios_bus_to_resource(dev->bus, res, &region);
        if (log)
            pci_info(dev, "  bridge window %pR\n", res);
    }
}

void pci_read_bridge_mmio_pref(pci_dev* dev, resource* res, bool log)
{
    u16 mem_base_lo, mem_limit_lo;
    pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &mem_base_lo);
    pci_read_config_word(dev, PCI_PREF_MEMORY_LIMIT, &mem_limit_lo);
    u64 base64 = (u64(mem_base_lo) & 0xfff0) << 16;
    u64 limit64 = (u64(mem_limit_lo) & 0xfff0) << 16;
    if ((mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64) {
        u32 mem_base_hi, mem_limit_hi;
        pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &mem_base_hi);
        pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &mem_limit_hi);
        // Windows above 4 GB cannot be held in this build's resources; upper
        // halves that place none there (base above limit) are ignored.
        if (mem_base_hi && mem_limit_hi >= mem_base_hi) {
            pci_err(dev, "can't handle bridge window above 4GB (bus address %#010llx)\n",
                    (unsigned long long)((u64(mem_base_hi) << 32) | base64));
            return;
        }
    }
    if (base64 <= limit64) {
        res->flags = (mem_base_lo & PCI_PREF_RANGE_TYPE_MASK) | IORESOURCE_MEM | IORESOURCE_PREFETCH;
        // The type bits were copied from the base register into the flags one line earlier, so the
        // 64-bit test can be made on the flags.
        if (res->flags & PCI_PREF_RANGE_TYPE_64)
            res->flags |= IORESOURCE_MEM_64;
        pci_bus_region region = {base64, limit64 + 0xfffff};
        pcibios_bus_to_resource(dev->bus, res, &region);
        if (log)
            pci_info(dev, "  bridge window %pR\n", res);
    }
}

}  // namespace

// Logs the windows and records on the bridge which of them exist. The ranges go into a local
// resource and are dropped; pci_read_bridge_bases reads them again into the bridge's own
// resources.
void pci_read_bridge_windows(pci_dev* bridge)
{
    resource res = {};
    resource bus_range = {};
    u32 buses;
    pci_read_config_dword(bridge, PCI_PRIMARY_BUS, &buses);
    bus_range.flags = IORESOURCE_BUS;
    // The register packs the primary, secondary and subordinate bus numbers from the low byte up:
    // 0x00050201 gives the range 2 to 5.
    bus_range.start = (buses >> 8) & 0xff;
    bus_range.end = (buses >> 16) & 0xff;
    pci_info(bridge, "PCI bridge to %pR%s\n", &bus_range, bridge->transparent ? " (subtractive decode)" : "");

    u16 io;
    pci_read_config_word(bridge, PCI_IO_BASE, &io);
    // Zero can mean a missing window or one programmed to zero. A test pattern tells them apart,
    // as a missing window still reads 0 after the write. The register held 0 before, so writing 0
    // puts it back.
    if (!io) {
        pci_write_config_word(bridge, PCI_IO_BASE, 0xe0f0);
        pci_read_config_word(bridge, PCI_IO_BASE, &io);
        pci_write_config_word(bridge, PCI_IO_BASE, 0x0);
    }
    if (io) {
        bridge->io_window = true;
        pci_read_bridge_io(bridge, &res, true);
    }

    pci_read_bridge_mmio(bridge, &res, true);

    // The DEC 21050 bridge decodes no prefetchable window.
    if (bridge->vendor == 0x1011 && bridge->device == 0x0001)
        return;

    u32 pmem;
    pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
    // The same test as for the I/O window, here covering base and limit with one 32-bit write.
    if (!pmem) {
        pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0xffe0fff0u);
        pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
        pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0x0);
    }
    if (!pmem)
        return;
    bridge->pref_window = true;
    // The type bits claim 64-bit addressing, so the upper half is tested as well: if no bit of it
    // sticks, pref_64_window stays unset. The old value is put back before the result is used.
    if ((pmem & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64) {
        u32 mem_base_hi, tmp;
        pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &mem_base_hi);
        pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0xffffffffu);
        pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &tmp);
        pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, mem_base_hi);
        if (tmp)
            bridge->pref_64_window = true;
    }
    pci_read_bridge_mmio_pref(bridge, &res, true);
}

void pci_read_bridge_bases(pci_bus* child)
{
    pci_dev* dev = child->self;
    // A root bus has no bridge above it, so this test has to come before dev is used.
    if (pci_is_root_bus(child))
        return;
    pci_info(dev, "PCI bridge to %pR%s\n", &child->busn_res, dev->transparent ? " (subtractive decode)" : "");
    pci_bus_remove_resources(child);
    // The child bus points at the bridge's own resource slots instead of copying them, so the
    // reads below fill in both at once.
    for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
        child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];
    pci_read_bridge_io(child->self, child->resource[0], false);
    pci_read_bridge_mmio(child->self, child->resource[1], false);
    pci_read_bridge_mmio_pref(child->self, child->resource[2], false);
    // A transparent bridge also forwards addresses that no other device claims, so the windows of
    // the parent bus are reachable from the child and are added to its list. Slots with zero flags
    // are unused and skipped.
    if (dev->transparent) {
        resource* res;
        pci_bus_for_each_resource(child->parent, res) {
            if (!res->flags)
                continue;
            pci_bus_add_resource(child, res, PCI_SUBTRACTIVE_DECODE);
            pci_info(dev, "  bridge window %pR (subtractive decode)\n", res);
        }
    }
}

// Runs when the last reference to the device is dropped. It gives back the bus reference taken in
// pci_alloc_dev and what hangs off the record; the record itself goes last because the steps
// before still read it.
void pci_release_dev(device* dev)
{
    pci_dev* pci_dev = to_pci_dev(dev);
    pci_release_of_node(pci_dev);
    pci_bus_put(pci_dev->bus);
    pci_pme_list_remove(pci_dev);
    pci_free_cap_save_buffers(pci_dev);
    pci_rcec_exit(pci_dev);
    pci_aer_exit(pci_dev);
    kfree(pci_dev->driver_override);
    bitmap_free(pci_dev->dma_alias_mask);
    kfree(pci_dev);
}

const device_type pci_dev_type = {
    .groups = pci_dev_attr_groups,
};

// Returns a zeroed record that holds a reference to the bus, or null. The embedded device is not
// initialised until pci_device_add, so before that a record is undone with pci_bus_put and kfree,
// as pci_scan_device does.
pci_dev* pci_alloc_dev(pci_bus* bus)
{
    auto* dev = static_cast<pci_dev*>(kzalloc(sizeof(pci_dev), GFP_KERNEL));
    if (!dev)
        return nullptr;
    INIT_LIST_HEAD(&dev->bus_list);
    dev->dev.type = &pci_dev_type;
    dev->bus = pci_bus_get(bus);
    dev->driver_exclusive_resource.name = "PCI Exclusive";
    dev->driver_exclusive_resource.start = 0;
    dev->driver_exclusive_resource.end = resource_size_t(-1);
    return dev;
}

void set_pcie_port_type(pci_dev* pdev)
{
    int pos = pci_find_capability(pdev, PCI_CAP_ID_EXP);
    if (!pos)
        return;
    // pcie_cap has to be stored before the pcie_capability_read call below, which finds the PCIe
    // registers through it.
    pdev->pcie_cap = u8(pos);
    u16 reg16;
    pci_read_config_word(pdev, pos + PCI_EXP_FLAGS, &reg16);
    pdev->pcie_flags_reg = reg16;
    pci_read_config_dword(pdev, pos + PCI_EXP_DEVCAP, &pdev->devcap);
    // This is a code and not a byte count: the size is 128 << pcie_mpss, so a code of 2 stands for
    // 512 bytes.
    pdev->pcie_mpss = pdev->devcap & PCI_EXP_DEVCAP_PAYLOAD;
    u32 reg32;
    pcie_capability_read_dword(pdev, PCI_EXP_LNKCAP, &reg32);
    pdev->link_active_reporting = (reg32 & PCI_EXP_LNKCAP_DLLLARC) != 0;

    // A port's type follows where it sits: a downstream port below another
    // downstream port is an upstream port, and the other way round.
    pci_dev* parent = pci_upstream_bridge(pdev);
    if (!parent)
        return;
    int type = pci_pcie_type(pdev);
    if (type == PCI_EXP_TYPE_DOWNSTREAM) {
        if (pcie_downstream_port(parent)) {
            pci_info(pdev, "claims to be downstream port but is acting as upstream port, correcting type\n");
            // The port type sits in bits 4 to 7 of the flags, and just those are replaced: 0x0062,
            // a downstream port, becomes 0x0052, an upstream port. Later calls to pci_pcie_type
            // then see the corrected type.
            pdev->pcie_flags_reg = u16((pdev->pcie_flags_reg & ~PCI_EXP_FLAGS_TYPE) | (PCI_EXP_TYPE_UPSTREAM << 4));
        }
    } else if (type == PCI_EXP_TYPE_UPSTREAM) {
        if (pci_pcie_type(parent) == PCI_EXP_TYPE_UPSTREAM) {
            pci_info(pdev, "claims to be upstream port but is acting as downstream port, correcting type\n");
            pdev->pcie_flags_reg =
                u16((pdev->pcie_flags_reg & ~PCI_EXP_FLAGS_TYPE) | (PCI_EXP_TYPE_DOWNSTREAM << 4));
        }
    }
}

// is_hotplug_bridge is read again in pcie_find_smpss, where such a slot can hold a whole hierarchy
// down to the smallest payload size.
void set_pcie_hotplug_bridge(pci_dev* pdev)
{
    u32 reg32;
    pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &reg32);
    if (reg32 & PCI_EXP_SLTCAP_HPC) {
        pdev->is_hotplug_bridge = true;
        pdev->is_pciehp = true;
    }
}

namespace {

// Where the upper offset bits are ignored, each 256-byte step shows the standard header again. The
// first step that fails to read or differs from the ID at offset 0 proves that the extended space
// is real.
bool pci_ext_cfg_is_aliased(pci_dev* dev)
{
    u32 header, tmp;
    pci_read_config_dword(dev, PCI_VENDOR_ID, &header);
    for (int pos = PCI_CFG_SPACE_SIZE; pos < PCI_CFG_SPACE_EXP_SIZE; pos += PCI_CFG_SPACE_SIZE) {
        if (pci_read_config_dword(dev, pos, &tmp) != PCIBIOS_SUCCESSFUL || header != tmp)
            return false;
    }
    return true;
}

int pci_cfg_space_size_ext(pci_dev* dev)
{
    u32 status;
    if (pci_read_config_dword(dev, PCI_CFG_SPACE_SIZE, &status) != PCIBIOS_SUCCESSFUL)
        return PCI_CFG_SPACE_SIZE;
    // All ones at offset 256 means that nothing answers there, so the device is limited to the
    // standard 256 bytes.
    if (status == 0xffffffffu || pci_ext_cfg_is_aliased(dev))
        return PCI_CFG_SPACE_SIZE;
    return PCI_CFG_SPACE_EXP_SIZE;
}

}  // namespace

// Needs class_ and the PCIe capability offset, so pci_setup_device calls it after both are known.
// Host bridges and PCIe devices are probed for extended space directly; a PCI-X device is probed
// just when its status shows the 266 or 533 MHz modes.
int pci_cfg_space_size(pci_dev* dev)
{
    if (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_EXTCFG)
        return PCI_CFG_SPACE_SIZE;
    if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST || pci_is_pcie(dev))
        return pci_cfg_space_size_ext(dev);
    int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    if (!pos)
        return PCI_CFG_SPACE_SIZE;
    u32 status;
    pci_read_config_dword(dev, pos + PCI_X_STATUS, &status);
    if (status & (PCI_X_STATUS_266MHZ | PCI_X_STATUS_533MHZ))
        return pci_cfg_space_size_ext(dev);
    return PCI_CFG_SPACE_SIZE;
}

namespace {

void pci_read_irq(pci_dev* dev)
{
    if (dev->is_virtfn) {
        dev->pin = 0;
        dev->irq = 0;
        return;
    }
    u8 irq;
    pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &irq);
    dev->pin = irq;
    // The interrupt line has a meaning only if a pin is used. With pin 0 the variable keeps its 0,
    // so dev->irq becomes 0 as well, the value for no interrupt.
    if (irq)
        pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
    dev->irq = irq;
}

// The legacy ranges of an IDE controller in compatibility mode.
void legacy_ide_bar(pci_dev* dev, int bar, resource_size_t start, resource_size_t end)
{
    pci_bus_region region = {start, end};
    resource* res = &dev->resource[bar];
    pcibios_bus_to_resource(dev->bus, res, &region);
    res->flags = IORESOURCE_IO | IORESOURCE_PCI_FIXED;
    pci_info(dev, "BAR %d %pR: legacy IDE quirk\n", bar, res);
}

// The mark is inherited, so everything below a removable bridge becomes removable as the scan goes
// down.
void pci_set_removable(pci_dev* dev)
{
    pci_dev* parent = pci_upstream_bridge(dev);
    if (parent && parent->dev.removable == DEVICE_REMOVABLE)
        dev->dev.removable = DEVICE_REMOVABLE;
}

void pci_dump_config(pci_dev* dev)
{
    u32 value[256 / 4];
    for (int i = 0; i < 256; i += 4)
        pci_read_config_dword(dev, i, &value[i / 4]);
    pci_info(dev, "config space:\n");
    print_hex_dump(KERN_INFO, "", DUMP_PREFIX_OFFSET, 16, 1, value, 256, false);
}

}  // namespace

// Expects bus, devfn, vendor and device to be set by the caller. It fails with -EIO when the
// header type cannot be read or is unknown. A class that contradicts the header type is no
// failure: the device is kept with its class set to 0.
int pci_setup_device(pci_dev* dev)
{
    u8 hdr_type;
    if (pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type))
        return -EIO;
    dev->sysdata = dev->bus->sysdata;
    dev->dev.parent = dev->bus->bridge;
    dev->dev.bus = &pci_bus_type;
    // The low seven bits give the header layout and the top bit marks a multi-function device, so
    // 0x81 is a bridge that is one of several functions.
    dev->hdr_type = hdr_type & PCI_HEADER_TYPE_MASK;
    dev->multifunction = (hdr_type & PCI_HEADER_TYPE_MFD) != 0;
    dev->error_state = pci_channel_io_normal;
    set_pcie_port_type(dev);

    pci_set_of_node(dev);
    pci_dev_assign_slot(dev);

    dev->dma_mask = 0xffffffffu;
    dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number,
                 PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));

    u32 cls;
    pci_read_config_dword(dev, PCI_CLASS_REVISION, &cls);
    // The register holds the revision in its low byte and the class above it: 0x06040001 gives
    // revision 1 and class_ 0x060400, which is shortened further down to 0x0604 for the
    // comparisons.
    dev->revision = u8(cls);
    dev->class_ = cls >> 8;
    if (pci_early_dump)
        pci_dump_config(dev);

    dev->cfg_size = pci_cfg_space_size(dev);
    if (u16 vsec = pci_find_vsec_capability(dev, 0x8086, 0x1234)) {
        (void)vsec;
        dev->is_thunderbolt = true;
    }
    // Distrust passes down from the bridge above, so a whole subtree below an untrusted bridge is
    // marked.
    if (dev->bus->parent && dev->bus->self && dev->bus->self->untrusted)
        dev->untrusted = true;

    dev->current_state = PCI_UNKNOWN;
    // Early fixups come before the class is copied and the BARs are sized, because they may change
    // dev->class_ or set flags such as non_compliant_bars that the code below reads.
    pci_fixup_device(pci_fixup_early, dev);
    pci_set_removable(dev);

    pci_info(dev, "[%04x:%04x] type %02x class %#08x\n", dev->vendor, dev->device, dev->hdr_type, dev->class_);
    unsigned class_ = dev->class_ >> 8;

    // pci_read_bases skips such a device, so its address ranges stay unknown. Turning decoding off
    // keeps it from claiming addresses nobody has recorded.
    if (dev->non_compliant_bars && !dev->mmio_always_on) {
        u16 cmd;
        pci_read_config_word(dev, PCI_COMMAND, &cmd);
        if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
            pci_info(dev, "device has non-compliant BARs; disabling IO/MEM decoding\n");
            pci_write_config_word(dev, PCI_COMMAND, u16(cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));
        }
    }

    {
        // Whether the INTx-disable bit sticks.
        u16 orig, toggle, now;
        pci_read_config_word(dev, PCI_COMMAND, &orig);
        // The bit is flipped, read back and restored. If the flipped value did not stick, the
        // interrupt cannot be masked through the command register, and broken_intx_masking records
        // that.
        toggle = orig ^ PCI_COMMAND_INTX_DISABLE;
        pci_write_config_word(dev, PCI_COMMAND, toggle);
        pci_read_config_word(dev, PCI_COMMAND, &now);
        pci_write_config_word(dev, PCI_COMMAND, orig);
        dev->broken_intx_masking = now != toggle;
    }

    switch (dev->hdr_type) {
    case PCI_HEADER_TYPE_NORMAL:
        if (class_ == PCI_CLASS_BRIDGE_PCI)
            goto bad;
        pci_read_irq(dev);
        pci_read_bases(dev, 6, PCI_ROM_ADDRESS);
        pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
        pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
        if (class_ == PCI_CLASS_STORAGE_IDE) {
            u8 progif;
            pci_read_config_byte(dev, PCI_CLASS_PROG, &progif);
            // Bit 0 of the programming interface covers the first channel and bit 2 the second; a
            // clear bit means the channel uses the legacy ports. This must follow pci_read_bases,
            // which would otherwise overwrite the fixed ranges.
            if ((progif & 1) == 0) {
                legacy_ide_bar(dev, 0, 0x1f0, 0x1f7);
                legacy_ide_bar(dev, 1, 0x3f6, 0x3f6);
            }
            if ((progif & 4) == 0) {
                legacy_ide_bar(dev, 2, 0x170, 0x177);
                legacy_ide_bar(dev, 3, 0x376, 0x376);
            }
        }
        break;
    case PCI_HEADER_TYPE_BRIDGE:
        pci_read_irq(dev);
        // Programming interface 1 (class 0x060401) marks a subtractive-decode bridge. It is set
        // before pci_read_bridge_windows, whose message uses it.
        dev->transparent = (dev->class_ & 0xff) == 1;
        pci_read_bases(dev, 2, PCI_ROM_ADDRESS1);
        pci_read_bridge_windows(dev);
        set_pcie_hotplug_bridge(dev);
        if (int pos = pci_find_capability(dev, PCI_CAP_ID_SSVID)) {
            pci_read_config_word(dev, pos + PCI_SSVID_VENDOR_ID, &dev->subsystem_vendor);
            pci_read_config_word(dev, pos + PCI_SSVID_DEVICE_ID, &dev->subsystem_device);
        }
        break;
    case PCI_HEADER_TYPE_CARDBUS:
        if (class_ != PCI_CLASS_BRIDGE_CARDBUS)
            goto bad;
        pci_read_irq(dev);
        pci_read_bases(dev, 1, 0);
        pci_read_config_word(dev, PCI_CB_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
        pci_read_config_word(dev, PCI_CB_SUBSYSTEM_ID, &dev->subsystem_device);
        break;
    default:
        pci_err(dev, "unknown header type %02x, ignoring device\n", dev->hdr_type);
        // The caller frees a failed record directly and not through pci_release_dev, so the
        // firmware node taken above has to be released here.
        pci_release_of_node(dev);
        return -EIO;
    bad:
        pci_err(dev, "ignoring class %#08x (doesn't match header type %02x)\n", dev->class_, dev->hdr_type);
        // With the class cleared, drivers that match by class no longer pick the device, though it
        // still gets added to the bus.
        dev->class_ = 0;
    }
    return 0;
}

// ---- Adding a device to its bus -------------------------------------------

namespace {

void pci_configure_mps(pci_dev* dev)
{
    pci_dev* bridge = pci_upstream_bridge(dev);
    if (!pci_is_pcie(dev) || dev->is_virtfn)
        return;
    if (pci_pcie_type(dev) == PCI_EXP_TYPE_RC_END) {
        // An integrated endpoint has no link partner to agree with, so it gets the largest size it
        // supports, 512 bytes for a code of 2. The peer-to-peer policy takes 128, which every PCIe
        // device accepts.
        int mps = mps_policy == PCIE_BUS_PEER2PEER ? 128 : 128 << dev->pcie_mpss;
        if (pcie_set_mps(dev, mps))
            pci_warn(dev, "can't set Max Payload Size to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
                     mps);
        return;
    }
    if (!bridge || !pci_is_pcie(bridge))
        return;
    int mps = pcie_get_mps(dev);
    int p_mps = pcie_get_mps(bridge);
    if (mps == p_mps)
        return;
    if (mps_policy == PCIE_BUS_TUNE_OFF) {
        pci_warn(dev, "Max Payload Size %d, but upstream %s set to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
                 mps, pci_name(bridge), p_mps);
        return;
    }
    // The remaining policies are applied later to the whole hierarchy by
    // pcie_bus_configure_settings; here each device is just matched to its bridge.
    if (mps_policy != PCIE_BUS_DEFAULT)
        return;
    int mpss = 128 << dev->pcie_mpss;
    // A root port directly above can be lowered to suit the device: if it is set to 256 and the
    // device supports 128, both end up at 128. A switch port is left alone, as other devices may
    // share the path. The value is read back afterwards, so the device gets what the port really
    // uses.
    if (mpss < p_mps && pci_pcie_type(bridge) == PCI_EXP_TYPE_ROOT_PORT) {
        pcie_set_mps(bridge, mpss);
        pci_info(dev, "Upstream bridge's Max Payload Size set to %d (was %d, max %d)\n", mpss, p_mps,
                 128 << bridge->pcie_mpss);
        p_mps = pcie_get_mps(bridge);
    }
    int rc = pcie_set_mps(dev, p_mps);
    if (rc) {
        pci_warn(dev, "can't set Max Payload Size to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
                 p_mps);
        return;
    }
    pci_info(dev, "Max Payload Size set to %d (was %d, max %d)\n", p_mps, mps, mpss);
}

}  // namespace

void pci_configure_extended_tags(pci_dev* dev)
{
    if (!pci_is_pcie(dev) || dev->is_virtfn)
        return;
    u32 cap;
    u16 ctl;
    if (pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &cap) || !(cap & PCI_EXP_DEVCAP_EXT_TAG))
        return;
    if (pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &ctl))
        return;
    pci_host_bridge* host = pci_find_host_bridge(dev->bus);
    // The host bridge's veto wins over what is already programmed: tags that were enabled earlier
    // are turned off again.
    if (host->no_ext_tags) {
        if (ctl & PCI_EXP_DEVCTL_EXT_TAG) {
            pci_info(dev, "disabling Extended Tags\n");
            pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_EXT_TAG, 0);
        }
        return;
    }
    if (!(ctl & PCI_EXP_DEVCTL_EXT_TAG)) {
        pci_info(dev, "enabling Extended Tags\n");
        pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, 0, PCI_EXP_DEVCTL_EXT_TAG);
    }
}

namespace {

// This step can just clear the bit, not set it. A device with no root port above it, such as an
// integrated endpoint, is left as it is.
void pci_configure_relaxed_ordering(pci_dev* dev)
{
    if (dev->is_virtfn || !pcie_relaxed_ordering_enabled(dev))
        return;
    pci_dev* root = pcie_find_root_port(dev);
    if (!root)
        return;
    if (root->no_relaxed_ordering) {
        pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_RELAX_EN, 0);
        pci_info(dev, "Relaxed Ordering disabled because the Root Port didn't support it\n");
    }
}

// LTR works only if each bridge up to the root port takes part, and ltr_path records that for one
// device. The flag is derived from the bridge's own flag, so the bridge must have been through
// this function first.
void pci_configure_ltr(pci_dev* dev)
{
    if (!pci_is_pcie(dev))
        return;
    dev->l1ss = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_L1SS);
    u32 cap;
    pcie_capability_read_dword(dev, PCI_EXP_DEVCAP2, &cap);
    if (!(cap & PCI_EXP_DEVCAP2_LTR))
        return;
    pci_dev* bridge = pci_upstream_bridge(dev);
    u16 ctl;
    pcie_capability_read_word(dev, PCI_EXP_DEVCTL2, &ctl);
    // LTR is already on. The setting is kept even where the system does not control LTR, and just
    // the path flag is worked out.
    if (ctl & PCI_EXP_DEVCTL2_LTR_EN) {
        if (pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT || (bridge && bridge->ltr_path))
            dev->ltr_path = true;
        return;
    }
    pci_host_bridge* host = pci_find_host_bridge(dev->bus);
    if (!host->native_ltr)
        return;
    if (pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT) {
        pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_LTR_EN);
        dev->ltr_path = true;
        return;
    }
    if (bridge && bridge->ltr_path) {
        // The bridge's setting is renewed before the device is allowed to send LTR messages to it.
        pci_bridge_reconfigure_ltr(dev);
        pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_LTR_EN);
        dev->ltr_path = true;
    }
}

// With this bit set, the bridge passes errors signalled on its secondary side on to its primary
// side; without it they would stop at the bridge.
void pci_configure_serr(pci_dev* dev)
{
    if (dev->hdr_type != PCI_HEADER_TYPE_BRIDGE)
        return;
    u16 control;
    pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &control);
    if (!(control & PCI_BRIDGE_CTL_SERR))
        pci_write_config_word(dev, PCI_BRIDGE_CONTROL, u16(control | PCI_BRIDGE_CTL_SERR));
}

void pci_configure_rcb(pci_dev* dev)
{
    if (!pci_is_pcie(dev) || dev->is_virtfn)
        return;
    int type = pci_pcie_type(dev);
    if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM || type == PCI_EXP_TYPE_DOWNSTREAM ||
        type == PCI_EXP_TYPE_RC_EC)
        return;
    // Ports and event collectors were turned away above. A null result, as for an integrated
    // endpoint, means there is no root port to copy from.
    pci_dev* rp = pcie_find_root_port(dev);
    if (!rp)
        return;
    u16 rp_lnkctl;
    pcie_capability_read_word(rp, PCI_EXP_LNKCTL, &rp_lnkctl);
    // The bit is copied in both directions, set or cleared, so that the device expects read
    // completions to be split at the boundary its root port uses.
    pcie_capability_clear_and_set_word_locked(dev, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_RCB,
                                              u16(rp_lnkctl & PCI_EXP_LNKCTL_RCB));
}

void pci_configure_device(pci_dev* dev)
{
    pci_configure_mps(dev);
    pci_configure_extended_tags(dev);
    pci_configure_relaxed_ordering(dev);
    pci_configure_ltr(dev);
    pci_configure_serr(dev);
    pci_configure_rcb(dev);
}

// Multi-function devices share one link, reported once; only a link whose
// path limits the bandwidth is reported.
void pcie_report_downtraining(pci_dev* dev)
{
    if (!pci_is_pcie(dev))
        return;
    int type = pci_pcie_type(dev);
    if (type != PCI_EXP_TYPE_ENDPOINT && type != PCI_EXP_TYPE_LEG_END && type != PCI_EXP_TYPE_UPSTREAM)
        return;
    if (PCI_FUNC(dev->devfn) != 0 || dev->is_virtfn)
        return;
    __pcie_print_link_status(dev, false);
}

// pci_rcec_init stores the association data that pcie_link_rcec reads when the port driver probes,
// so these steps have to be done before a driver can bind.
void pci_init_capabilities(pci_dev* dev)
{
    pci_ea_init(dev);
    pci_msi_init(dev);
    pci_msix_init(dev);
    pci_allocate_cap_save_buffers(dev);
    pci_pm_init(dev);
    pci_vpd_init(dev);
    pci_configure_ari(dev);
    pci_acs_init(dev);
    pci_aer_init(dev);
    pci_rcec_init(dev);
    pcie_report_downtraining(dev);
    pci_init_reset_methods(dev);
}

}  // namespace

// The search starts with dev itself, so a root port is its own answer. Null means that no root
// port lies above.
pci_dev* pcie_find_root_port(pci_dev* dev)
{
    for (pci_dev* bridge = dev; bridge; bridge = pci_upstream_bridge(bridge)) {
        if (pci_is_pcie(bridge) && pci_pcie_type(bridge) == PCI_EXP_TYPE_ROOT_PORT)
            return bridge;
    }
    return nullptr;
}

// Takes a record that pci_setup_device has filled. Nothing is returned: failures of the last steps
// are warned about, and the device stays on the bus list.
void pci_device_add(pci_dev* dev, pci_bus* bus)
{
    pci_configure_device(dev);

    // From here the record is reference counted and ends in pci_release_dev; a plain kfree is no
    // longer right.
    device_initialize(&dev->dev);
    dev->dev.release = pci_release_dev;
    dev->dev.dma_mask = &dev->dma_mask;
    dev->dev.dma_params = &dev->dma_params;
    dev->dev.coherent_dma_mask = 0xffffffffull;
    dev->dma_params.max_segment_size = 65536;
    dev->dma_params.segment_boundary_mask = 0xffffffffu;

    pcie_failed_link_retrain(dev);
    // Header fixups see the complete header, but run before the capabilities are set up, so what
    // they change is taken into account there.
    pci_fixup_device(pci_fixup_header, dev);
    pci_reassigndev_resource_alignment(dev);
    dev->state_saved = false;

    pci_init_capabilities(dev);

    {
        // Bus walks read this list under pci_bus_sem, so the write lock keeps them from seeing a
        // half-linked entry.
        rwsem_write_guard guard(&pci_bus_sem);
        list_add_tail(&dev->bus_list, &bus->devices);
    }

    int ret = pcibios_device_add(dev);
    WARN_ON(ret < 0);

    // Keeps device_add from binding a driver at once; matching is allowed later, when the scan of
    // the bus is finished and resources are assigned.
    dev->match_driver = false;
    ret = device_add(&dev->dev);
    WARN_ON(ret < 0);
}

namespace {

pci_dev* pci_scan_device(pci_bus* bus, int devfn)
{
    u32 l;
    if (!pci_bus_read_dev_vendor_id(bus, devfn, &l, PCIE_CRS_TIMEOUT_MS))
        return nullptr;
    pci_dev* dev = pci_alloc_dev(bus);
    if (!dev)
        return nullptr;
    dev->devfn = unsigned(devfn);
    // One read returned both IDs, the vendor in the low half: 0x56781234 means vendor 0x1234 and
    // device 0x5678.
    dev->vendor = u16(l & 0xffff);
    dev->device = u16((l >> 16) & 0xffff);
    if (pci_setup_device(dev)) {
        // The embedded device is not initialised yet, so put_device cannot be used: the bus
        // reference and the memory are given back by hand.
        pci_bus_put(dev->bus);
        kfree(dev);
        return nullptr;
    }
    return dev;
}

}  // namespace

pci_dev* pci_scan_single_device(pci_bus* bus, int devfn)
{
    pci_dev* dev = pci_get_slot(bus, unsigned(devfn));
    if (dev) {
        // pci_get_slot took a reference, which is dropped again, so a known device and a new one
        // are returned alike, without a reference for the caller. The pointer holds as long as the
        // device stays on the bus. Scanning the same function twice gives the same record.
        pci_dev_put(dev);
        return dev;
    }
    dev = pci_scan_device(bus, devfn);
    if (!dev)
        return nullptr;
    pci_device_add(dev, bus);
    return dev;
}

// ---- The payload-size policy over a hierarchy ------------------------------

namespace {

// Walk callback that lowers *smpss to the smallest code met: codes 2, 1 and 3 leave 1, which is
// 256 bytes. Devices that are not PCIe are ignored, and returning 0 continues the walk.
int pcie_find_smpss(pci_dev* dev, void* data)
{
    u8* smpss = static_cast<u8*>(data);
    if (!pci_is_pcie(dev))
        return 0;
    // A hot-plug slot below a switch may take a device that supports only
    // 128 bytes, whatever is there now.
    if (dev->is_hotplug_bridge && pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
        *smpss = 0;
    if (*smpss > dev->pcie_mpss)
        *smpss = dev->pcie_mpss;
    return 0;
}

void pcie_write_mps(pci_dev* dev, int mps)
{
    // The performance policy ignores the size passed in. Each device gets its own maximum, cut to
    // what the bridge above is set to: a 512-byte device below a bridge at 256 gets 256. The
    // bridge therefore has to be written first.
    if (mps_policy == PCIE_BUS_PERFORMANCE) {
        mps = 128 << dev->pcie_mpss;
        if (pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT && dev->bus->self)
            mps = min(mps, pcie_get_mps(dev->bus->self));
    }
    if (pcie_set_mps(dev, mps))
        pci_err(dev, "Failed attempting to set the MPS\n");
}

void pcie_write_mrrs(pci_dev* dev)
{
    if (mps_policy != PCIE_BUS_PERFORMANCE)
        return;
    int mps = pcie_get_mps(dev);
    int mrrs = mps;
    // Starts at the payload size and halves after each failure: 512, 256, 128, and then 64 ends
    // the loop and brings the error below. It also stops when the device already uses the value.
    // Limiting reads to the payload size keeps completions within what the device can take.
    while (mrrs != pcie_get_readrq(dev) && mrrs >= 128) {
        if (!pcie_set_readrq(dev, mrrs))
            break;
        pci_warn(dev, "Failed attempting to set the MRRS\n");
        mrrs /= 2;
    }
    if (mrrs < 128)
        pci_err(dev, "MRRS was unable to be configured with a safe value.  If problems are experienced, try running with pci=pcie_bus_safe\n");
}

int pcie_bus_configure_set(pci_dev* dev, void* data)
{
    if (!pci_is_pcie(dev))
        return 0;
    if (mps_policy == PCIE_BUS_TUNE_OFF || mps_policy == PCIE_BUS_DEFAULT)
        return 0;
    // data points to the size code found by pcie_bus_configure_settings, so 0 means 128 bytes and
    // 1 means 256.
    int mps = 128 << *static_cast<u8*>(data);
    int orig_mps = pcie_get_mps(dev);
    pcie_write_mps(dev, mps);
    pcie_write_mrrs(dev);
    pci_info(dev, "Max Payload Size set to %4d/%4d (was %4d), Max Read Rq %4d\n", pcie_get_mps(dev),
             128 << dev->pcie_mpss, orig_mps, pcie_get_readrq(dev));
    return 0;
}

}  // namespace

void pcie_bus_configure_settings(pci_bus* bus)
{
    if (!bus->self || !pci_is_pcie(bus->self))
        return;
    if (mps_policy == PCIE_BUS_TUNE_OFF || mps_policy == PCIE_BUS_DEFAULT)
        return;
    // The starting code of 0, or 128 bytes, is what the peer-to-peer policy uses as it stands. The
    // safe policy replaces it with the smallest code of the bridge and everything below, and the
    // performance policy does not use it.
    u8 smpss = 0;
    if (mps_policy == PCIE_BUS_SAFE) {
        smpss = bus->self->pcie_mpss;
        pcie_find_smpss(bus->self, &smpss);
        pci_walk_bus(bus, pcie_find_smpss, &smpss);
    }
    // The bridge is written before the devices below it, because pcie_write_mps may read the
    // bridge's new value for them.
    pcie_bus_configure_set(bus->self, &smpss);
    pci_walk_bus(bus, pcie_bus_configure_set, &smpss);
}

// ---- Interrupt requests for drivers ----------------------------------------

namespace {

// The interrupt of vector nr: only vector 0, the legacy interrupt, exists.
unsigned int pci_irq_vector_of(pci_dev* dev, unsigned int nr)
{
    // The error comes back as a very large unsigned number and not as a separate status, so it
    // travels on in place of an interrupt number.
    if (WARN_ON_ONCE(nr > 0))
        return static_cast<unsigned int>(-EINVAL);
    return dev->irq;
}

}  // namespace

int pci_request_irq(pci_dev* dev, unsigned int nr, irq_handler_t handler, irq_handler_t thread_fn, void* dev_id,
                    const char* fmt, ...)
{
    // Legacy interrupt lines can be shared by several devices, so sharing is always requested.
    // Without a primary handler nothing quiets the device in interrupt context, so the line has to
    // stay masked until the thread is done, which IRQ_REQ_ONESHOT asks for.
    unsigned long irqflags = IRQ_REQ_SHARED;
    if (!handler)
        irqflags |= IRQ_REQ_ONESHOT;
    va_list ap;
    va_start(ap, fmt);
    // The formatted name must outlive this call, since the interrupt keeps pointing to it. On
    // failure it is freed below; on success pci_free_irq does that.
    char* devname = kvasprintf(GFP_KERNEL, fmt, ap);
    va_end(ap);
    if (!devname)
        return -ENOMEM;
    int ret = request_threaded_irq(pci_irq_vector_of(dev, nr), handler, thread_fn, irqflags, devname, dev_id);
    if (ret)
        kfree(devname);
    return ret;
}

void pci_free_irq(pci_dev* dev, unsigned int nr, void* dev_id)
{
    // free_irq returns the name given when the interrupt was requested, and this frees the string
    // that pci_request_irq allocated. nr and dev_id have to be the same as in that request.
    kfree(free_irq(pci_irq_vector_of(dev, nr), dev_id));
}

EXPORT_SYMBOL(pci_request_irq);
EXPORT_SYMBOL(pci_free_irq);
EXPORT_SYMBOL(pci_bus_read_dev_vendor_id);
EXPORT_SYMBOL(pci_alloc_dev);
EXPORT_SYMBOL(pci_scan_single_device);
EXPORT_SYMBOL(pcie_bus_configure_settings);

}  // namespace orvek
