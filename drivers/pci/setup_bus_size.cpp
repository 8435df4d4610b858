// Bridge window sizing, bottom-up: each bridge's I/O, memory and
// prefetchable window is made large enough, and aligned enough, for the
// unassigned resources of the bus behind it, with hot-plug bridges asking
// for extra room that is recorded apart (the realloc list) so that it can be
// dropped when space is short. And the top-down hand-out of the space a
// hot-plug port has beyond what its children need.
//
// A sized window is not in the resource tree yet: its start holds the
// alignment it needs (start-aligned flag) and its end start + size - 1.
#include "pci.h"

#include <orvek/bitops.h>
#include <orvek/export.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

namespace orvek {

resource_size_t hotplug_io_size = 256;
resource_size_t hotplug_mem_size = 2 * 1024 * 1024;
resource_size_t hotplug_prefmem_size = 2 * 1024 * 1024;
unsigned long cardbus_io_size = 256;
unsigned long cardbus_mem_size = 64 * 1024 * 1024;

// ---- The lists shared by sizing and assignment ----------------------------

int add_to_list(list_head* head, pci_dev* dev, resource* res, resource_size_t add_size, resource_size_t min_align)
{
    auto* tmp = static_cast<pending_resource*>(kzalloc(sizeof(pending_resource), GFP_KERNEL));
    if (!tmp)
        return -ENOMEM;
    tmp->res = res;
    tmp->dev = dev;
    tmp->start = res->start;
    tmp->end = res->end;
    tmp->flags = res->flags;
    tmp->add_size = add_size;
    tmp->min_align = min_align;
    list_add(&tmp->list, head);
    return 0;
}

void remove_from_list(list_head* head, resource* res)
{
    for (pending_resource& e : list_entries<&pending_resource::list>(head)) {
        if (e.res == res) {
            list_del(&e.list);
            kfree(&e);
            break;
        }
    }
}

pending_resource* res_to_pending(list_head* head, resource* res)
{
    for (pending_resource& e : list_entries<&pending_resource::list>(head)) {
        if (e.res == res)
            return &e;
    }
    return nullptr;
}

void free_pending_list(list_head* head)
{
    for (pending_resource& e : list_entries<&pending_resource::list>(head)) {
        list_del(&e.list);
        kfree(&e);
    }
}

resource_size_t get_pending_add_size(list_head* head, resource* res)
{
    pending_resource* e = res_to_pending(head, res);
    return e ? e->add_size : 0;
}

resource_size_t get_pending_add_align(list_head* head, resource* res)
{
    pending_resource* e = res_to_pending(head, res);
    return e ? e->min_align : 0;
}

resource_size_t pci_cardbus_resource_alignment(const resource* res)
{
    if (res->flags & IORESOURCE_IO)
        return cardbus_io_size;
    if (res->flags & IORESOURCE_MEM)
        return cardbus_mem_size;
    return 0;
}

resource_size_t pci_resource_alignment(const pci_dev* dev, const resource* res)
{
    if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
        return pci_cardbus_resource_alignment(res);
    return resource_alignment(res);
}

int pci_bus_get_depth(pci_bus* bus)
{
    int depth = 0;
    for (pci_bus& child : list_entries<&pci_bus::node>(&bus->children)) {
        int ret = pci_bus_get_depth(&child);
        if (ret + 1 > depth)
            depth = ret + 1;
    }
    return depth;
}

namespace {

// Windows are 1 MB aligned for memory, 4 KB (1 KB where the bridge can) for
// I/O, or what the platform asks for if more.
resource_size_t bridge_window_alignment(pci_bus* bus, unsigned long type)
{
    resource_size_t align = 1;
    if (type & IORESOURCE_MEM)
        align = 1024 * 1024;
    else if (type & IORESOURCE_IO)
        align = (bus->self && bus->self->io_window_1k) ? 1024 : 4096;
    resource_size_t arch_align = pcibios_window_alignment(bus, type);
    return max(align, arch_align);
}

// The window of the given type that is still to be placed, else the first
// of that type at all (which is then found in the tree, so left alone).
resource* find_bus_resource_of_type(pci_bus* bus, unsigned long type_mask, unsigned long type)
{
    resource* r;
    resource* r_assigned = nullptr;
    pci_bus_for_each_resource(bus, r) {
        if (r == &ioport_resource || r == &iomem_resource)
            continue;
        if ((r->flags & type_mask) != type)
            continue;
        if (!r->parent)
            return r;
        if (!r_assigned)
            r_assigned = r;
    }
    return r_assigned;
}

resource_size_t calculate_iosize(resource_size_t small, resource_size_t min_size, resource_size_t large,
                                 resource_size_t add_size, resource_size_t children_add,
                                 resource_size_t old_size, resource_size_t align)
{
    if (old_size == 1)
        old_size = 0;
    resource_size_t size = max(max(small, min_size) + large, add_size) + children_add;
    return ALIGN(max(size, old_size), align);
}

resource_size_t calculate_memsize(resource_size_t size, resource_size_t min_size, resource_size_t add_size,
                                  resource_size_t children_add, resource_size_t old_size,
                                  resource_size_t align)
{
    if (old_size == 1)
        old_size = 0;
    size = max(max(size, min_size), add_size) + children_add;
    return ALIGN(max(size, old_size), align);
}

void disable_unused_window(pci_bus* bus, resource* b_res)
{
    if (bus->self && (b_res->start || b_res->end))
        pci_info(bus->self, "disabling bridge window %pR to %pR (unused)\n", b_res, &bus->busn_res);
    b_res->flags = 0;
}

void size_io_window(pci_bus* bus, resource_size_t min_size, resource_size_t add_size, list_head* realloc_list)
{
    resource* b_res = find_bus_resource_of_type(bus, IORESOURCE_IO, IORESOURCE_IO);
    if (!b_res || b_res->parent)
        return;
    resource_size_t min_align = bridge_window_alignment(bus, IORESOURCE_IO);
    resource_size_t small = 0, large = 0, children_add = 0;
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
        for (resource& r : dev.resource) {
            if (r.parent || !(r.flags & IORESOURCE_IO))
                continue;
            resource_size_t r_size = resource_size(&r);
            if (r_size < 0x400)
                small += r_size;
            else
                large += r_size;
            resource_size_t align = pci_resource_alignment(&dev, &r);
            if (align > min_align)
                min_align = align;
            if (realloc_list)
                children_add += get_pending_add_size(realloc_list, &r);
        }
    }
    resource_size_t old = resource_size(b_res);
    resource_size_t size0 = calculate_iosize(small, min_size, large, 0, 0, old, min_align);
    resource_size_t size1 = (!realloc_list || (!add_size && !children_add))
                                ? size0
                                : calculate_iosize(small, min_size, large, add_size, children_add, old,
                                                   min_align);
    if (!size0 && !size1) {
        disable_unused_window(bus, b_res);
        return;
    }
    b_res->start = min_align;
    b_res->end = b_res->start + size0 - 1;
    b_res->flags |= IORESOURCE_STARTALIGN;
    if (bus->self && realloc_list && size1 > size0) {
        add_to_list(realloc_list, bus->self, b_res, size1 - size0, min_align);
        pci_info(bus->self, "bridge window %pR to %pR add_size %llx\n", b_res, &bus->busn_res,
                 (unsigned long long)(size1 - size0));
    }
}

// The smallest alignment that still packs the summed buckets without
// padding a larger resource out of place: each bucket holds the resources
// aligned to 2^(order + 20).
resource_size_t calculate_mem_align(const resource_size_t* aligns, int max_order)
{
    resource_size_t align = 0, min_align = 0;
    for (int order = 0; order <= max_order; order++) {
        resource_size_t align1 = resource_size_t(1) << (order + 20);
        if (!align)
            min_align = align1;
        else if (ALIGN(align + min_align, min_align) < align1)
            min_align = align1 >> 1;
        align += aligns[order];
    }
    return min_align;
}

int pbus_size_mem(pci_bus* bus, unsigned long mask, unsigned long type, unsigned long type2, unsigned long type3,
                  resource_size_t min_size, resource_size_t add_size, list_head* realloc_list)
{
    resource* b_res = find_bus_resource_of_type(bus, mask | IORESOURCE_PREFETCH, type);
    if (!b_res)
        return -ENOSPC;
    if (b_res->parent)
        return 0;

    resource_size_t aligns[24] = {};
    int max_order = 0;
    resource_size_t size = 0, children_add = 0, add_align = 0;
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
        for (resource& r : dev.resource) {
            unsigned long masked = r.flags & mask;
            if (r.parent || (r.flags & IORESOURCE_PCI_FIXED) || (masked != type && masked != type2 && masked != type3))
                continue;
            resource_size_t r_size = resource_size(&r);
            resource_size_t align = pci_resource_alignment(&dev, &r);
            int order = align ? int(__ffs(align)) - 20 : 0;
            if (order < 0)
                order = 0;
            size += max(r_size, align);
            if (r_size <= align)
                aligns[order] += align;
            if (order > max_order)
                max_order = order;
            if (realloc_list) {
                children_add += get_pending_add_size(realloc_list, &r);
                add_align = max(add_align, get_pending_add_align(realloc_list, &r));
            }
        }
    }

    resource_size_t min_align = max(calculate_mem_align(aligns, max_order), bridge_window_alignment(bus, b_res->flags));
    resource_size_t old = resource_size(b_res);
    resource_size_t size0 = calculate_memsize(size, min_size, 0, 0, old, min_align);
    add_align = max(min_align, add_align);
    resource_size_t size1 = (!realloc_list || (!add_size && !children_add))
                                ? size0
                                : calculate_memsize(size, min_size, add_size, children_add, old, add_align);
    if (!size0 && !size1) {
        disable_unused_window(bus, b_res);
        return 0;
    }
    b_res->start = min_align;
    b_res->end = size0 + min_align - 1;
    b_res->flags |= IORESOURCE_STARTALIGN;
    if (bus->self && realloc_list && size1 > size0) {
        add_to_list(realloc_list, bus->self, b_res, size1 - size0, add_align);
        pci_info(bus->self, "bridge window %pR to %pR add_size %llx add_align %llx\n", b_res, &bus->busn_res,
                 (unsigned long long)(size1 - size0), (unsigned long long)add_align);
    }
    return 0;
}

// A CardBus bridge's four windows have fixed sizes: cards come and go.
void pci_bus_size_cardbus(pci_bus* bus, list_head* realloc_list)
{
    pci_dev* bridge = bus->self;
    for (int i = PCI_CB_BRIDGE_IO_0_WINDOW; i <= PCI_CB_BRIDGE_IO_1_WINDOW; i++) {
        resource* b_res = &bridge->resource[i];
        if (b_res->parent)
            continue;
        b_res->start = cardbus_io_size;
        b_res->end = b_res->start + cardbus_io_size - 1;
        b_res->flags |= IORESOURCE_IO | IORESOURCE_STARTALIGN;
        if (realloc_list) {
            b_res->end -= cardbus_io_size;
            add_to_list(realloc_list, bridge, b_res, cardbus_io_size, cardbus_io_size);
        }
    }

    // Memory window 1 must not be prefetchable; window 0 is where the
    // bridge supports it.
    u16 ctrl;
    pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
    if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM1) {
        ctrl &= u16(~PCI_CB_BRIDGE_CTL_PREFETCH_MEM1);
        pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
        pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
    }
    if (!(ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
        ctrl |= PCI_CB_BRIDGE_CTL_PREFETCH_MEM0;
        pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
        pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
    }

    resource_size_t b_res_3_size = cardbus_mem_size * 2;
    resource* b_res = &bridge->resource[PCI_CB_BRIDGE_MEM_0_WINDOW];
    if (!b_res->parent && (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
        b_res->start = cardbus_mem_size;
        b_res->end = b_res->start + cardbus_mem_size - 1;
        b_res->flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_STARTALIGN;
        if (realloc_list) {
            b_res->end -= cardbus_mem_size;
            add_to_list(realloc_list, bridge, b_res, cardbus_mem_size, cardbus_mem_size);
        }
        b_res_3_size = cardbus_mem_size;
    }

    b_res = &bridge->resource[PCI_CB_BRIDGE_MEM_1_WINDOW];
    if (b_res->parent)
        return;
    b_res->start = cardbus_mem_size;
    b_res->end = b_res->start + b_res_3_size - 1;
    b_res->flags |= IORESOURCE_MEM | IORESOURCE_STARTALIGN;
    if (realloc_list) {
        b_res->end -= b_res_3_size;
        add_to_list(realloc_list, bridge, b_res, b_res_3_size, cardbus_mem_size);
    }
}

// The window types a bridge implements.
void pci_bridge_check_ranges(pci_bus* bus)
{
    pci_dev* bridge = bus->self;
    resource* b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
    b_res[1].flags |= IORESOURCE_MEM;
    if (bridge->io_window)
        b_res[0].flags |= IORESOURCE_IO;
    if (bridge->pref_window) {
        b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH;
        if (bridge->pref_64_window)
            b_res[2].flags |= IORESOURCE_MEM_64 | PCI_PREF_RANGE_TYPE_64;
    }
}

}  // namespace

void __pci_bus_size_bridges(pci_bus* bus, list_head* realloc_list)
{
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
        pci_bus* b = dev.subordinate;
        if (!b)
            continue;
        if (dev.hdr_type == PCI_HEADER_TYPE_CARDBUS)
            pci_bus_size_cardbus(b, realloc_list);
        else
            __pci_bus_size_bridges(b, realloc_list);
    }

    resource* pref = nullptr;
    if (pci_is_root_bus(bus)) {
        pci_host_bridge* host = to_pci_host_bridge(bus->bridge);
        if (!host->size_windows)
            return;
        resource* r;
        pci_bus_for_each_resource(bus, r) {
            if (r->flags & IORESOURCE_PREFETCH) {
                pref = r;
                break;
            }
        }
    } else {
        // Windows behind a CardBus bridge were sized with the bridge.
        if (bus->self->hdr_type == PCI_HEADER_TYPE_CARDBUS)
            return;
        pref = &bus->self->resource[PCI_BRIDGE_PREF_MEM_WINDOW];
    }

    resource_size_t add_io = 0, add_mmio = 0, add_mmio_pref = 0;
    if (!pci_is_root_bus(bus)) {
        pci_bridge_check_ranges(bus);
        if (bus->self->is_hotplug_bridge) {
            add_io = hotplug_io_size;
            add_mmio = hotplug_mem_size;
            add_mmio_pref = hotplug_prefmem_size;
        }
    }

    size_io_window(bus, realloc_list ? 0 : add_io, add_io, realloc_list);

    // A 64-bit prefetchable window takes only 64-bit prefetchable
    // resources; a 32-bit one every prefetchable resource; the memory
    // window all the rest (every memory resource when there is neither).
    unsigned long mask = IORESOURCE_MEM, prefmask = IORESOURCE_MEM | IORESOURCE_PREFETCH;
    unsigned long type2 = 0, type3 = 0;
    if (pref && (pref->flags & IORESOURCE_MEM_64)) {
        prefmask |= IORESOURCE_MEM_64;
        if (pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask, realloc_list ? 0 : add_mmio_pref,
                          add_mmio_pref, realloc_list) == 0) {
            mask = prefmask;
            type2 = prefmask & ~IORESOURCE_MEM_64;
            type3 = prefmask & ~IORESOURCE_PREFETCH;
        }
    }
    if (!type2) {
        prefmask &= ~IORESOURCE_MEM_64;
        if (pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask, realloc_list ? 0 : add_mmio_pref,
                          add_mmio_pref, realloc_list) == 0)
            mask = prefmask;
        else
            add_mmio += add_mmio_pref;
        type2 = type3 = IORESOURCE_MEM;
    }
    pbus_size_mem(bus, mask, IORESOURCE_MEM, type2, type3, realloc_list ? 0 : add_mmio, add_mmio, realloc_list);
}

void pci_bus_size_bridges(pci_bus* bus) { __pci_bus_size_bridges(bus, nullptr); }

// ---- Handing spare space to hot-plug bridges --------------------------------

namespace {

// Moves an available range's start past a resource taken from it, with the
// padding its alignment needs, never beyond the range's end + 1.
void remove_dev_resource(resource* avail, const pci_dev* dev, const resource* res)
{
    resource_size_t size = resource_size(res);
    if (!size)
        return;
    resource_size_t align = pci_resource_alignment(dev, res);
    align = align ? ALIGN(avail->start, align) - avail->start : 0;
    resource_size_t tmp = align + size;
    avail->start = min(avail->start + tmp, avail->end + 1);
}

void remove_dev_resources(const pci_dev* dev, resource* io, resource* mmio, resource* mmio_pref)
{
    for (const resource& res : dev->resource) {
        if (resource_type(&res) == IORESOURCE_IO) {
            remove_dev_resource(io, dev, &res);
        } else if (resource_type(&res) == IORESOURCE_MEM) {
            // 32-bit prefetchable resources sit in the memory window when
            // the prefetchable one is 64-bit.
            if ((res.flags & IORESOURCE_PREFETCH) &&
                ((res.flags & IORESOURCE_MEM_64) == (mmio_pref->flags & IORESOURCE_MEM_64)))
                remove_dev_resource(mmio_pref, dev, &res);
            else
                remove_dev_resource(mmio, dev, &res);
        }
    }
}

void align_available(const pci_dev* bridge, const resource* window, resource* avail)
{
    resource_size_t align = pci_resource_alignment(bridge, window);
    if (!window->parent && align)
        avail->start = min(ALIGN(avail->start, align), avail->end + 1);
}

void adjust_bridge_window(resource* res, list_head* add_list, resource_size_t new_size)
{
    if (res->parent || !new_size || resource_size(res) == new_size)
        return;
    res->end = res->start + new_size - 1;
    // The window has its final size: no extra is asked for any more.
    if (add_list)
        remove_from_list(add_list, res);
}

// One bridge's share of a range: its aligned part of `per_b` above the
// running start, with the bridge's own minimum (already taken from the
// range) added below it.
void take_share(pci_dev* dev, int idx, resource* range, resource_size_t per_b)
{
    resource* res = &dev->resource[idx];
    resource_size_t align = pci_resource_alignment(dev, res);
    range->end = align ? range->start + ALIGN_DOWN(per_b, align) - 1 : range->start + per_b - 1;
    range->start -= resource_size(res);
}

void pci_bus_distribute_available_resources(pci_bus* bus, list_head* add_list, resource io, resource mmio,
                                            resource mmio_pref)
{
    pci_dev* bridge = bus->self;
    resource* io_res = &bridge->resource[PCI_BRIDGE_IO_WINDOW];
    resource* mmio_res = &bridge->resource[PCI_BRIDGE_MEM_WINDOW];
    resource* mmio_pref_res = &bridge->resource[PCI_BRIDGE_PREF_MEM_WINDOW];

    // The bridge's own windows need their alignment before they grow.
    align_available(bridge, io_res, &io);
    align_available(bridge, mmio_res, &mmio);
    align_available(bridge, mmio_pref_res, &mmio_pref);
    adjust_bridge_window(io_res, add_list, resource_size(&io));
    adjust_bridge_window(mmio_res, add_list, resource_size(&mmio));
    adjust_bridge_window(mmio_pref_res, add_list, resource_size(&mmio_pref));

    unsigned int hotplug_bridges = 0, normal_bridges = 0;
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
        if (!pci_is_bridge(&dev))
            continue;
        if (dev.is_hotplug_bridge)
            hotplug_bridges++;
        else
            normal_bridges++;
    }
    if (!(hotplug_bridges + normal_bridges))
        return;

    // What the bus's own devices (bridges' minimum windows included) use is
    // not forwarded further down.
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
        if (!dev.is_virtfn)
            remove_dev_resources(&dev, &io, &mmio, &mmio_pref);
    }

    // Hot-plug bridges share all that is left; without any, the other
    // bridges do, so that hot-plug bridges below them get some.
    unsigned int n = hotplug_bridges ? hotplug_bridges : normal_bridges;
    resource_size_t io_per_b = resource_size(&io) / n;
    resource_size_t mmio_per_b = resource_size(&mmio) / n;
    resource_size_t mmio_pref_per_b = resource_size(&mmio_pref) / n;

    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
        if (!pci_is_bridge(&dev) || !dev.subordinate)
            continue;
        if (hotplug_bridges && !dev.is_hotplug_bridge)
            continue;
        take_share(&dev, PCI_BRIDGE_IO_WINDOW, &io, io_per_b);
        take_share(&dev, PCI_BRIDGE_MEM_WINDOW, &mmio, mmio_per_b);
        take_share(&dev, PCI_BRIDGE_PREF_MEM_WINDOW, &mmio_pref, mmio_pref_per_b);
        pci_bus_distribute_available_resources(dev.subordinate, add_list, io, mmio, mmio_pref);
        // The next bridge's share begins right after this one.
        io.start = io.end + 1;
        mmio.start = mmio.end + 1;
        mmio_pref.start = mmio_pref.end + 1;
    }
}

// Whether none of a bridge's windows has been placed or read from firmware:
// they are only sized, so the bridge may grow them.
bool pci_bridge_resources_not_assigned(const pci_dev* dev)
{
    for (int i = PCI_BRIDGE_IO_WINDOW; i <= PCI_BRIDGE_PREF_MEM_WINDOW; i++) {
        const resource* r = &dev->resource[i];
        if (r->flags && !(r->flags & IORESOURCE_STARTALIGN))
            return false;
    }
    return true;
}

}  // namespace

void pci_bridge_distribute_available_resources(pci_dev* bridge, list_head* add_list)
{
    if (!bridge->is_hotplug_bridge || !bridge->subordinate)
        return;
    // The space below a hot-plug port is what its own windows hold.
    pci_bus_distribute_available_resources(bridge->subordinate, add_list, bridge->resource[PCI_BRIDGE_IO_WINDOW],
                                           bridge->resource[PCI_BRIDGE_MEM_WINDOW],
                                           bridge->resource[PCI_BRIDGE_PREF_MEM_WINDOW]);
}

void pci_root_bus_distribute_available_resources(pci_bus* bus, list_head* add_list)
{
    pci_dev* bridge = bus->self;
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
        pci_bus* b = dev.subordinate;
        if (!pci_is_bridge(&dev) || !b)
            continue;
        if (bridge && pci_bridge_resources_not_assigned(&dev) && dev.is_hotplug_bridge)
            pci_bridge_distribute_available_resources(&dev, add_list);
        else
            pci_root_bus_distribute_available_resources(b, add_list);
    }
}

EXPORT_SYMBOL(pci_bus_size_bridges);

}  // namespace orvek
