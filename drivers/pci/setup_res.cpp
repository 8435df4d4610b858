// One device resource at a time: claiming it at the address firmware left,
// finding it a new place in its bus's windows (falling back to the windows
// above a transparent bridge), growing or releasing it, writing its address
// back into the BAR with a read-back check, and turning on decoding for the
// resources a driver asks for.
//
// A resource that finds no place keeps its size with the unset flag, so that
// the hierarchy-wide assignment can record it and try again; no BAR is
// written for it.
#include "pci.h"

#include <orvek/export.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

// The lowest addresses handed out from a window that starts at 0.
constexpr resource_size_t PCIBIOS_MIN_IO = 0x1000;
constexpr resource_size_t PCIBIOS_MIN_MEM = 0x10000000;

void pci_std_update_resource(pci_dev* dev, int resno)
{
    resource* res = &dev->resource[resno];
    const char* res_name = pci_resource_name(dev, unsigned(resno));
    if (dev->is_virtfn || !res->flags || (res->flags & (IORESOURCE_UNSET | IORESOURCE_PCI_FIXED)))
        return;

    pci_bus_region region;
    pcibios_resource_to_bus(dev->bus, &region, res);
    u32 value = u32(region.start), mask;
    int reg;
    if (res->flags & IORESOURCE_IO) {
        mask = PCI_BASE_ADDRESS_IO_MASK;
        value |= res->flags & 0x3;
    } else if (resno == PCI_ROM_RESOURCE) {
        mask = PCI_ROM_ADDRESS_MASK;
    } else {
        mask = PCI_BASE_ADDRESS_MEM_MASK;
        value |= res->flags & 0xf;
    }

    if (resno < PCI_ROM_RESOURCE) {
        reg = PCI_BASE_ADDRESS_0 + 4 * resno;
    } else {
        // A disabled ROM is left alone unless its BAR decodes anyway.
        if (!(res->flags & IORESOURCE_ROM_ENABLE) && !dev->rom_bar_overlap)
            return;
        reg = dev->rom_base_reg;
        if (res->flags & IORESOURCE_ROM_ENABLE)
            value |= PCI_ROM_ADDRESS_ENABLE;
    }

    // The two halves of a 64-bit BAR are written one at a time: decoding
    // stays off meanwhile, so that no half-written address decodes.
    bool disable = (res->flags & IORESOURCE_MEM_64) && !dev->mmio_always_on;
    u16 cmd = 0;
    if (disable) {
        pci_read_config_word(dev, PCI_COMMAND, &cmd);
        pci_write_config_word(dev, PCI_COMMAND, u16(cmd & ~PCI_COMMAND_MEMORY));
    }

    u32 check;
    pci_write_config_dword(dev, reg, value);
    pci_read_config_dword(dev, reg, &check);
    if ((value ^ check) & mask)
        pci_err(dev, "%s: error updating (%#010x != %#010x)\n", res_name, value, check);

    if (res->flags & IORESOURCE_MEM_64) {
        value = u32(region.start >> 32);
        pci_write_config_dword(dev, reg + 4, value);
        pci_read_config_dword(dev, reg + 4, &check);
        if (check != value)
            pci_err(dev, "%s: error updating (high %#010x != %#010x)\n", res_name, value, check);
    }

    if (disable)
        pci_write_config_word(dev, PCI_COMMAND, cmd);
}

// Limits a window to what bus addresses 0..0xffffffff reach; an empty result
// is [start, start - 1].
void pci_clip_resource_to_32bit(pci_bus* bus, resource* res)
{
    pci_bus_region r;
    pcibios_resource_to_bus(bus, &r, res);
    if (r.end < r.start) {
        res->end = res->start - 1;
        return;
    }
    if (r.end > 0xffffffffull)
        r.end = 0xffffffffull;
    if (r.end < r.start)
        res->end = res->start - 1;
    else
        pcibios_bus_to_resource(bus, res, &r);
}

int __pci_assign_resource(pci_bus* bus, pci_dev* dev, int resno, resource_size_t size, resource_size_t align)
{
    resource* res = &dev->resource[resno];
    resource_size_t min = (res->flags & IORESOURCE_IO) ? PCIBIOS_MIN_IO : PCIBIOS_MIN_MEM;
    constexpr unsigned long pref64 = IORESOURCE_PREFETCH | IORESOURCE_MEM_64;

    // First a window of exactly the resource's kind; a 64-bit prefetchable
    // resource may then use a 32-bit prefetchable window, and any
    // prefetchable or 64-bit one the plain memory window.
    int ret = pci_bus_alloc_resource(bus, res, size, align, min, pref64, pcibios_align_resource, dev);
    if (ret == 0)
        return 0;
    if ((res->flags & pref64) == pref64) {
        ret = pci_bus_alloc_resource(bus, res, size, align, min, IORESOURCE_PREFETCH, pcibios_align_resource, dev);
        if (ret == 0)
            return 0;
    }
    if (res->flags & pref64)
        ret = pci_bus_alloc_resource(bus, res, size, align, min, 0, pcibios_align_resource, dev);
    return ret;
}

int _pci_assign_resource(pci_dev* dev, int resno, resource_size_t size, resource_size_t min_align)
{
    pci_bus* bus = dev->bus;
    int ret;
    while ((ret = __pci_assign_resource(bus, dev, resno, size, min_align))) {
        // A transparent bridge forwards what its parent bus decodes.
        if (!bus->parent || !bus->self->transparent)
            break;
        bus = bus->parent;
    }
    return ret;
}

// Puts the resource back at the address firmware gave it, when the platform
// knows one.
int pci_revert_fw_address(resource* res, pci_dev* dev, int resno, resource_size_t size)
{
    resource_size_t fw_addr = pcibios_retrieve_fw_addr(dev, resno);
    if (!fw_addr)
        return -ENOMEM;
    resource_size_t start = res->start, end = res->end;
    res->start = fw_addr;
    res->end = fw_addr + size - 1;
    res->flags &= ~IORESOURCE_UNSET;
    resource* root = pci_find_parent_resource(dev, res);
    if (!root || request_resource(root, res) < 0) {
        res->start = start;
        res->end = end;
        res->flags |= IORESOURCE_UNSET;
        return -EBUSY;
    }
    return 0;
}

}  // namespace

resource_size_t pcibios_retrieve_fw_addr(pci_dev*, int) { return 0; }

int pci_claim_resource(pci_dev* dev, int resource)
{
    struct resource* res = &dev->resource[resource];
    const char* res_name = pci_resource_name(dev, unsigned(resource));
    if (res->flags & IORESOURCE_UNSET) {
        pci_info(dev, "%s %pR: can't claim; no address assigned\n", res_name, res);
        return -EINVAL;
    }
    // A shadow copy of the ROM lives in RAM, not in the bus's space.
    if (res->flags & IORESOURCE_ROM_SHADOW)
        return 0;
    struct resource* root = pci_find_parent_resource(dev, res);
    if (!root) {
        pci_info(dev, "%s %pR: can't claim; no compatible bridge window\n", res_name, res);
        res->flags |= IORESOURCE_UNSET;
        return -EINVAL;
    }
    struct resource* conflict = request_resource_conflict(root, res);
    if (conflict) {
        pci_info(dev, "%s %pR: can't claim; address conflict with %s %pR\n", res_name, res, conflict->name,
                 conflict);
        res->flags |= IORESOURCE_UNSET;
        return -EBUSY;
    }
    return 0;
}

void pci_update_resource(pci_dev* dev, int resno)
{
    if (resno <= PCI_ROM_RESOURCE)
        pci_std_update_resource(dev, resno);
}

int pci_bus_alloc_resource(pci_bus* bus, resource* res, resource_size_t size, resource_size_t align,
                           resource_size_t min, unsigned long type_mask, resource_alignf alignf, void* alignf_data)
{
    type_mask |= IORESOURCE_TYPE_BITS;
    resource* r;
    pci_bus_for_each_resource(bus, r) {
        if ((res->flags ^ r->flags) & type_mask)
            continue;
        // A non-prefetchable resource never goes into a prefetchable window.
        if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
            continue;
        resource avail = *r;
        pci_clip_resource_to_32bit(bus, &avail);
        resource_size_t min_used = avail.start ? avail.start : min;
        resource_size_t max = avail.end;
        if (max < min_used || u64(size) > u64(max) - min_used + 1)
            continue;
        if (allocate_resource(r, res, size, min_used, max, align, alignf, alignf_data) == 0)
            return 0;
    }
    return -ENOMEM;
}

int pci_assign_resource(pci_dev* dev, int resno)
{
    resource* res = &dev->resource[resno];
    const char* res_name = pci_resource_name(dev, unsigned(resno));
    if (res->flags & IORESOURCE_PCI_FIXED)
        return 0;
    res->flags |= IORESOURCE_UNSET;
    resource_size_t align = pci_resource_alignment(dev, res);
    if (!align) {
        pci_info(dev, "%s %pR: can't assign; bogus alignment\n", res_name, res);
        return -EINVAL;
    }
    resource_size_t size = resource_size(res);
    int ret = _pci_assign_resource(dev, resno, size, align);
    if (ret < 0) {
        pci_info(dev, "%s %pR: can't assign; no space\n", res_name, res);
        ret = pci_revert_fw_address(res, dev, resno, size);
    }
    if (ret < 0) {
        pci_info(dev, "%s %pR: failed to assign\n", res_name, res);
        return ret;
    }
    res->flags &= ~(IORESOURCE_UNSET | IORESOURCE_STARTALIGN);
    pci_info(dev, "%s %pR: assigned\n", res_name, res);
    if (resno < PCI_BRIDGE_RESOURCES)
        pci_update_resource(dev, resno);
    return 0;
}

int pci_reassign_resource(pci_dev* dev, int resno, resource_size_t add_size, resource_size_t min_align)
{
    resource* res = &dev->resource[resno];
    const char* res_name = pci_resource_name(dev, unsigned(resno));
    if (res->flags & IORESOURCE_PCI_FIXED)
        return 0;
    unsigned long flags = res->flags;
    res->flags |= IORESOURCE_UNSET;
    if (!res->parent) {
        pci_info(dev, "%s %pR: can't reassign; unassigned resource\n", res_name, res);
        return -EINVAL;
    }
    resource_size_t new_size = resource_size(res) + add_size;
    int ret = _pci_assign_resource(dev, resno, new_size, min_align);
    if (ret) {
        res->flags = flags;
        pci_info(dev, "%s %pR: failed to expand by %#llx\n", res_name, res, (unsigned long long)add_size);
        return ret;
    }
    res->flags &= ~(IORESOURCE_UNSET | IORESOURCE_STARTALIGN);
    pci_info(dev, "%s %pR: reassigned; expanded by %#llx\n", res_name, res, (unsigned long long)add_size);
    if (resno < PCI_BRIDGE_RESOURCES)
        pci_update_resource(dev, resno);
    return 0;
}

void pci_release_resource(pci_dev* dev, int resno)
{
    resource* res = &dev->resource[resno];
    pci_info(dev, "%s %pR: releasing\n", pci_resource_name(dev, unsigned(resno)), res);
    if (!res->parent)
        return;
    release_resource(res);
    res->end = resource_size(res) - 1;
    res->start = 0;
    res->flags |= IORESOURCE_UNSET;
}

int pci_enable_resources(pci_dev* dev, int mask)
{
    u16 cmd, old_cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    old_cmd = cmd;
    for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
        if (!(mask & (1 << i)))
            continue;
        const resource* r = &dev->resource[i];
        const char* r_name = pci_resource_name(dev, unsigned(i));
        if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
            continue;
        if (i == PCI_ROM_RESOURCE && !(r->flags & IORESOURCE_ROM_ENABLE))
            continue;
        if (r->flags & IORESOURCE_UNSET) {
            pci_err(dev, "%s %pR: not assigned; can't enable device\n", r_name, r);
            return -EINVAL;
        }
        if (!r->parent) {
            pci_err(dev, "%s %pR: not claimed; can't enable device\n", r_name, r);
            return -EINVAL;
        }
        if (r->flags & IORESOURCE_IO)
            cmd |= PCI_COMMAND_IO;
        if (r->flags & IORESOURCE_MEM)
            cmd |= PCI_COMMAND_MEMORY;
    }
    if (cmd != old_cmd) {
        pci_info(dev, "enabling device (%04x -> %04x)\n", old_cmd, cmd);
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    return 0;
}

void pci_disable_bridge_window(pci_dev* dev)
{
    // Base above limit: the memory and prefetchable windows decode nothing.
    pci_write_config_dword(dev, PCI_MEMORY_BASE, 0x0000fff0);
    pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, 0);
    pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0x0000fff0);
    pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0xffffffffu);
}

bool pci_bus_clip_resource(pci_dev* dev, int idx)
{
    pci_bus* bus = dev->bus;
    resource* res = &dev->resource[idx];
    resource orig_res = *res;
    resource* r;
    pci_bus_for_each_resource(bus, r) {
        if (resource_type(res) != resource_type(r))
            continue;
        resource_size_t start = max(r->start, res->start);
        resource_size_t end = min(r->end, res->end);
        if (start > end)
            continue;
        if (res->start == start && res->end == end)
            return false;
        res->start = start;
        res->end = end;
        res->flags &= ~IORESOURCE_UNSET;
        orig_res.flags &= ~IORESOURCE_UNSET;
        pci_info(dev, "%pR clipped to %pR\n", &orig_res, res);
        return true;
    }
    return false;
}

EXPORT_SYMBOL(pci_claim_resource);
EXPORT_SYMBOL(pci_assign_resource);
EXPORT_SYMBOL(pci_release_resource);
EXPORT_SYMBOL(pci_bus_alloc_resource);

}  // namespace orvek
