// Assignment of a hierarchy, top-down and bus by bus: each bus's resources
// in order of decreasing alignment, first with the extra sizes asked for and,
// when that fails, without them; bridges programmed with their windows;
// failed resources recorded, the bridge windows concerned released and the
// whole pass repeated. Also the probe-only claiming of firmware's layout,
// the reprogramming of a window that only partly fits, and the release and
// re-assignment a resizable BAR's new size needs.
//
// Lists of pending_resource: the head list (one bus, sorted), the realloc
// list (extras; every pass that uses it consumes it), the fail list and a
// save list. The realloc list lives for one sizing-and-assignment pass.
#include "pci.h"

#include <orvek/export.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

namespace orvek {

int realloc_mode = -1;  // undefined; 0 off, 2 on by the user

namespace {

enum release_type { leaf_only, whole_subtree };

// ---- Sorting and assigning one bus ------------------------------------------

void pdev_sort_resources(pci_dev* dev, list_head* head)
{
    for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
        resource* r = &dev->resource[i];
        if ((r->flags & IORESOURCE_PCI_FIXED) || !r->flags || r->parent)
            continue;
        resource_size_t r_align = pci_resource_alignment(dev, r);
        if (!r_align) {
            pci_warn(dev, "BAR %d: %pR has bogus alignment\n", i, r);
            continue;
        }
        auto* tmp = static_cast<pending_resource*>(kzalloc(sizeof(pending_resource), GFP_KERNEL));
        if (!tmp)
            panic("%s: kzalloc() failed!\n", "pdev_sort_resources");
        tmp->res = r;
        tmp->dev = dev;
        // Before the first entry of a smaller alignment: equal alignments
        // stay in the order they came.
        list_head* n = head;
        for (pending_resource& e : list_entries<&pending_resource::list>(head)) {
            if (r_align > pci_resource_alignment(e.dev, e.res)) {
                n = &e.list;
                break;
            }
        }
        list_add_tail(&tmp->list, n);
    }
}

void __dev_sort_resources(pci_dev* dev, list_head* head)
{
    u16 cls = u16(dev->class_ >> 8);
    // Classless devices and host bridges keep what they have, and so does an
    // interrupt controller that firmware already turned on.
    if (cls == PCI_CLASS_NOT_DEFINED || cls == PCI_CLASS_BRIDGE_HOST)
        return;
    if (cls == PCI_CLASS_SYSTEM_PIC) {
        u16 command;
        pci_read_config_word(dev, PCI_COMMAND, &command);
        if (command & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
            return;
    }
    pdev_sort_resources(dev, head);
}

void reset_resource(resource* res)
{
    res->start = 0;
    res->end = 0;
    res->flags = 0;
}

int resource_index(pending_resource* e) { return int(e->res - &e->dev->resource[0]); }

// Assigns every entry with a size; a failure is recorded (with the values
// from before it) unless it is a disabled ROM, and the resource is reset.
void assign_requested_resources_sorted(list_head* head, list_head* fail_head)
{
    for (pending_resource& e : list_entries<&pending_resource::list>(head)) {
        resource* res = e.res;
        int idx = resource_index(&e);
        if (!resource_size(res))
            continue;
        resource saved = *res;
        if (!pci_assign_resource(e.dev, idx))
            continue;
        if (fail_head && !(idx == PCI_ROM_RESOURCE && !(res->flags & IORESOURCE_ROM_ENABLE))) {
            resource now = *res;
            *res = saved;
            add_to_list(fail_head, e.dev, res, 0, 0);
            *res = now;
        }
        reset_resource(res);
    }
}

unsigned long pci_fail_res_type_mask(list_head* fail_head)
{
    unsigned long mask = 0;
    for (pending_resource& e : list_entries<&pending_resource::list>(fail_head))
        mask |= e.flags;
    return mask & (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH);
}

// Whether an assigned resource must make room for the failed types.
bool pci_need_to_release(unsigned long mask, const resource* res)
{
    if (res->flags & IORESOURCE_IO)
        return mask & IORESOURCE_IO;
    if (res->flags & IORESOURCE_PREFETCH) {
        if (mask & IORESOURCE_PREFETCH)
            return true;
        // A prefetchable resource in the memory window takes its room.
        return (mask & IORESOURCE_MEM) && !(res->parent->flags & IORESOURCE_PREFETCH);
    }
    if (res->flags & IORESOURCE_MEM)
        return mask & IORESOURCE_MEM;
    return false;
}

// The extras, one by one, for the resources of this head list.
void reassign_resources_sorted(list_head* realloc_list, list_head* head)
{
    for (pending_resource& add : list_entries<&pending_resource::list>(realloc_list)) {
        resource* res = add.res;
        if (res->flags) {
            bool found = false;
            for (pending_resource& e : list_entries<&pending_resource::list>(head)) {
                if (e.res == res) {
                    found = true;
                    break;
                }
            }
            // Kept for a later bus.
            if (!found)
                continue;
            int idx = resource_index(&add);
            if (!resource_size(res)) {
                res->start = add.min_align;
                res->end = res->start + add.add_size - 1;
                if (pci_assign_resource(add.dev, idx))
                    reset_resource(res);
            } else {
                res->flags |= add.flags & (IORESOURCE_STARTALIGN | IORESOURCE_SIZEALIGN);
                if (pci_reassign_resource(add.dev, idx, add.add_size, add.min_align))
                    pci_info(add.dev, "%s %pR: failed to add %llx\n", pci_resource_name(add.dev, unsigned(idx)),
                             res, (unsigned long long)add.add_size);
            }
        }
        list_del(&add.list);
        kfree(&add);
    }
}

// Grows every head entry by its extra; a window whose extra needs a larger
// alignment moves up the sorted list accordingly.
void apply_extras(list_head* head, list_head* realloc_list)
{
    for (pending_resource& e : list_entries<&pending_resource::list>(head)) {
        resource* res = e.res;
        res->end += get_pending_add_size(realloc_list, res);
        if (!(res->flags & IORESOURCE_STARTALIGN))
            continue;
        resource_size_t add_align = get_pending_add_align(realloc_list, res);
        if (add_align <= res->start)
            continue;
        resource_size_t r_size = resource_size(res);
        res->start = add_align;
        res->end = add_align + r_size - 1;
        for (pending_resource& e2 : list_entries<&pending_resource::list>(head)) {
            if (add_align > pci_resource_alignment(e2.dev, e2.res)) {
                list_move_tail(&e.list, &e2.list);
                break;
            }
        }
    }
}

void __assign_resources_sorted(list_head* head, list_head* realloc_list, list_head* fail_head)
{
    LIST_HEAD(save_head);
    LIST_HEAD(local_fail_head);

    if (!realloc_list || list_empty(realloc_list))
        goto requested_and_reassign;

    for (pending_resource& e : list_entries<&pending_resource::list>(head)) {
        if (add_to_list(&save_head, e.dev, e.res, 0, 0)) {
            free_pending_list(&save_head);
            goto requested_and_reassign;
        }
    }

    apply_extras(head, realloc_list);
    assign_requested_resources_sorted(head, &local_fail_head);

    if (list_empty(&local_fail_head)) {
        // Everything fits with its extras.
        for (pending_resource& e : list_entries<&pending_resource::list>(head))
            remove_from_list(realloc_list, e.res);
        free_pending_list(&save_head);
        free_pending_list(head);
        return;
    }

    {
        // Keep the assigned resources that are not in the way of the failed
        // types; release the rest and try again without extras.
        unsigned long fail_type = pci_fail_res_type_mask(&local_fail_head);
        for (pending_resource& e : list_entries<&pending_resource::list>(head)) {
            if (e.res->parent && !pci_need_to_release(fail_type, e.res)) {
                remove_from_list(realloc_list, e.res);
                remove_from_list(&save_head, e.res);
                list_del(&e.list);
                kfree(&e);
            }
        }
        free_pending_list(&local_fail_head);
        for (pending_resource& e : list_entries<&pending_resource::list>(head)) {
            if (e.res->parent)
                release_resource(e.res);
        }
        for (pending_resource& s : list_entries<&pending_resource::list>(&save_head)) {
            s.res->start = s.start;
            s.res->end = s.end;
            s.res->flags = s.flags;
        }
        free_pending_list(&save_head);
    }

requested_and_reassign:
    assign_requested_resources_sorted(head, fail_head);
    if (realloc_list)
        reassign_resources_sorted(realloc_list, head);
    free_pending_list(head);
}

void pdev_assign_resources_sorted(pci_dev* dev, list_head* add_head, list_head* fail_head)
{
    LIST_HEAD(head);
    __dev_sort_resources(dev, &head);
    __assign_resources_sorted(&head, add_head, fail_head);
}

void pbus_assign_resources_sorted(const pci_bus* bus, list_head* realloc_list, list_head* fail_head)
{
    LIST_HEAD(head);
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(const_cast<list_head*>(&bus->devices)))
        __dev_sort_resources(&dev, &head);
    __assign_resources_sorted(&head, realloc_list, fail_head);
}

// A fixed resource (legacy, firmware-fixed) goes where it is, in the first
// window that holds it, looking up through the parent buses.
void pdev_assign_fixed_resources(pci_dev* dev)
{
    constexpr unsigned long mask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;
    for (resource& r : dev->resource) {
        if (r.parent || !(r.flags & IORESOURCE_PCI_FIXED) || !(r.flags & (IORESOURCE_IO | IORESOURCE_MEM)))
            continue;
        for (pci_bus* b = dev->bus; b && !r.parent; b = b->parent) {
            resource* parent_r;
            pci_bus_for_each_resource(b, parent_r) {
                if ((r.flags & mask) == (parent_r->flags & mask) && parent_r->start <= r.start &&
                    r.end <= parent_r->end && request_resource(parent_r, &r) == 0)
                    break;
            }
        }
    }
}

// ---- Programming bridges ------------------------------------------------------

void pci_setup_bridge_io(pci_dev* bridge)
{
    resource* res = &bridge->resource[PCI_BRIDGE_IO_WINDOW];
    unsigned long io_mask = bridge->io_window_1k ? PCI_IO_1K_RANGE_MASK : PCI_IO_RANGE_MASK;
    pci_bus_region region;
    pcibios_resource_to_bus(bridge->bus, &region, res);
    u16 l;
    u32 io_upper16;
    if (res->flags & IORESOURCE_IO) {
        u8 io_base_lo = u8((region.start >> 8) & io_mask);
        u8 io_limit_lo = u8((region.end >> 8) & io_mask);
        l = u16((io_limit_lo << 8) | io_base_lo);
        io_upper16 = u32(region.end & 0xffff0000u) | u32(region.start >> 16);
        pci_info(bridge, "  %s %pR\n", pci_resource_name(bridge, PCI_BRIDGE_IO_WINDOW), res);
    } else {
        io_upper16 = 0;
        l = 0x00f0;
    }
    // The upper halves first say "empty", so that no half-programmed range
    // decodes while the lower 16 bits change.
    pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, 0x0000ffff);
    pci_write_config_word(bridge, PCI_IO_BASE, l);
    pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, io_upper16);
}

void pci_setup_bridge_mmio(pci_dev* bridge)
{
    resource* res = &bridge->resource[PCI_BRIDGE_MEM_WINDOW];
    pci_bus_region region;
    pcibios_resource_to_bus(bridge->bus, &region, res);
    u32 l;
    if (res->flags & IORESOURCE_MEM) {
        l = u32((region.start >> 16) & 0xfff0) | u32(region.end & 0xfff00000u);
        pci_info(bridge, "  %s %pR\n", pci_resource_name(bridge, PCI_BRIDGE_MEM_WINDOW), res);
    } else {
        l = 0x0000fff0;
    }
    pci_write_config_dword(bridge, PCI_MEMORY_BASE, l);
}

void pci_setup_bridge_mmio_pref(pci_dev* bridge)
{
    resource* res = &bridge->resource[PCI_BRIDGE_PREF_MEM_WINDOW];
    pci_bus_region region;
    pcibios_resource_to_bus(bridge->bus, &region, res);
    // A zero upper limit turns a window with a non-zero upper base off
    // while the lower halves change.
    pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
    u32 l, bu = 0, lu = 0;
    if (res->flags & IORESOURCE_PREFETCH) {
        l = u32((region.start >> 16) & 0xfff0) | u32(region.end & 0xfff00000u);
        if (res->flags & IORESOURCE_MEM_64) {
            bu = u32(region.start >> 32);
            lu = u32(region.end >> 32);
        }
        pci_info(bridge, "  %s %pR\n", pci_resource_name(bridge, PCI_BRIDGE_PREF_MEM_WINDOW), res);
    } else {
        l = 0x0000fff0;
    }
    pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, l);
    pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, bu);
    pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, lu);
}

constexpr unsigned long all_window_types = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;

void __pci_setup_bridge(pci_bus* bus, unsigned long type)
{
    pci_dev* bridge = bus->self;
    pci_info(bridge, "PCI bridge to %pR\n", &bus->busn_res);
    if (type & IORESOURCE_IO)
        pci_setup_bridge_io(bridge);
    if (type & IORESOURCE_MEM)
        pci_setup_bridge_mmio(bridge);
    if (type & IORESOURCE_PREFETCH)
        pci_setup_bridge_mmio_pref(bridge);
    pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, bus->bridge_ctl);
}

void pci_setup_bridge(pci_bus* bus)
{
    pcibios_setup_bridge(bus, all_window_types);
    __pci_setup_bridge(bus, all_window_types);
}

void setup_bridge_of_class(pci_dev* bridge, pci_bus* b)
{
    switch (bridge->class_ >> 8) {
    case PCI_CLASS_BRIDGE_PCI:
        pci_setup_bridge(b);
        break;
    case PCI_CLASS_BRIDGE_CARDBUS:
        pci_setup_cardbus(b);
        break;
    default:
        pci_info(bridge, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
        break;
    }
}

}  // namespace

// ---- Whole buses ----------------------------------------------------------------

void __pci_bus_assign_resources(const pci_bus* bus, list_head* realloc_list, list_head* fail_head)
{
    pbus_assign_resources_sorted(bus, realloc_list, fail_head);
    auto* devices = const_cast<list_head*>(&bus->devices);
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(devices))
        pdev_assign_fixed_resources(&dev);
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(devices)) {
        pci_bus* b = dev.subordinate;
        if (!b)
            continue;
        __pci_bus_assign_resources(b, realloc_list, fail_head);
        switch (dev.hdr_type) {
        case PCI_HEADER_TYPE_BRIDGE:
            if (!pci_is_enabled(&dev))
                pci_setup_bridge(b);
            break;
        case PCI_HEADER_TYPE_CARDBUS:
            pci_setup_cardbus(b);
            break;
        default:
            pci_info(&dev, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
            break;
        }
    }
}

namespace {

// Releases one window of the bus's bridge for a failed resource type, so
// that the next pass can size it again.
void pci_bridge_release_resources(pci_bus* bus, unsigned long type)
{
    pci_dev* dev = bus->self;
    resource* b_res = &dev->resource[PCI_BRIDGE_RESOURCES];
    int idx;
    if (type & IORESOURCE_IO)
        idx = 0;
    else if (!(type & IORESOURCE_PREFETCH))
        idx = 1;
    else if ((type & IORESOURCE_MEM_64) && (b_res[2].flags & IORESOURCE_MEM_64))
        idx = 2;
    else if (!(b_res[2].flags & IORESOURCE_MEM_64) && (b_res[2].flags & IORESOURCE_PREFETCH))
        idx = 2;
    else
        idx = 1;

    resource* r = &b_res[idx];
    if (!r->parent)
        return;
    release_child_resources(r);
    if (release_resource(r))
        return;
    unsigned long old_flags = r->flags & PCI_RES_TYPE_MASK;
    pci_info(dev, "resource %d %pR released\n", PCI_BRIDGE_RESOURCES + idx, r);
    r->end = resource_size(r) - 1;
    r->start = 0;
    r->flags = 0;
    // The memory window is left alone when the prefetchable one goes.
    unsigned long setup = (old_flags & IORESOURCE_PREFETCH) ? IORESOURCE_PREFETCH : old_flags;
    __pci_setup_bridge(bus, setup);
    r->flags = old_flags;
}

void pci_bus_release_bridge_resources(pci_bus* bus, unsigned long type, release_type rel_type)
{
    bool is_leaf_bridge = true;
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
        pci_bus* b = dev.subordinate;
        if (!b)
            continue;
        is_leaf_bridge = false;
        if ((dev.class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
            continue;
        if (rel_type == whole_subtree)
            pci_bus_release_bridge_resources(b, type, whole_subtree);
    }
    if (pci_is_root_bus(bus) || (bus->self->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
        return;
    if (rel_type == whole_subtree || is_leaf_bridge)
        pci_bridge_release_resources(bus, type);
}

void pci_bus_dump_resources(pci_bus* bus)
{
    for (unsigned i = 0;; i++) {
        resource* res = pci_bus_resource_n(bus, i);
        if (!res && i >= PCI_BUS_NUM_RESOURCES)
            break;
        if (res && res->end && res->flags)
            dev_info(&bus->dev, "resource %u %pR\n", i, res);
    }
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
        if (dev.subordinate)
            pci_bus_dump_resources(dev.subordinate);
    }
}

// Puts each failed resource back as it was before its pass; a failed
// window of a bridge is left typeless, to be sized afresh.
void restore_failed(list_head* fail_head)
{
    for (pending_resource& f : list_entries<&pending_resource::list>(fail_head)) {
        resource* res = f.res;
        res->start = f.start;
        res->end = f.end;
        res->flags = f.flags;
        int idx = resource_index(&f);
        if (pci_is_bridge(f.dev) && idx >= PCI_BRIDGE_RESOURCES && idx <= PCI_BRIDGE_RESOURCE_END)
            res->flags = 0;
    }
    free_pending_list(fail_head);
}

void release_for_failed(list_head* fail_head, release_type rel_type)
{
    for (pending_resource& f : list_entries<&pending_resource::list>(fail_head))
        pci_bus_release_bridge_resources(f.dev->bus, f.flags & PCI_RES_TYPE_MASK, rel_type);
}

// Every extra is consumed by the pass that sizes with it; one left over
// means a resource no bus listed, and its entry is dropped.
void check_realloc_consumed(list_head* add_list)
{
    if (add_list && WARN_ON_ONCE(!list_empty(add_list)))
        free_pending_list(add_list);
}

}  // namespace

void pci_setup_cardbus(pci_bus* bus)
{
    pci_dev* bridge = bus->self;
    pci_info(bridge, "CardBus bridge to %pR\n", &bus->busn_res);
    static const struct {
        int base, limit;
        unsigned long type;
    } windows[4] = {
        {PCI_CB_IO_BASE_0, PCI_CB_IO_LIMIT_0, IORESOURCE_IO},
        {PCI_CB_IO_BASE_1, PCI_CB_IO_LIMIT_1, IORESOURCE_IO},
        {PCI_CB_MEMORY_BASE_0, PCI_CB_MEMORY_LIMIT_0, IORESOURCE_MEM},
        {PCI_CB_MEMORY_BASE_1, PCI_CB_MEMORY_LIMIT_1, IORESOURCE_MEM},
    };
    for (int i = 0; i < 4; i++) {
        resource* res = bus->resource[i];
        if (!res || !(res->flags & windows[i].type))
            continue;
        pci_bus_region region;
        pcibios_resource_to_bus(bridge->bus, &region, res);
        pci_info(bridge, "  bridge window %pR\n", res);
        pci_write_config_dword(bridge, windows[i].base, u32(region.start));
        pci_write_config_dword(bridge, windows[i].limit, u32(region.end));
    }
}

void __pci_bridge_assign_resources(const pci_dev* bridge, list_head* add_head, list_head* fail_head)
{
    auto* dev = const_cast<pci_dev*>(bridge);
    pdev_assign_resources_sorted(dev, add_head, fail_head);
    pci_bus* b = dev->subordinate;
    if (!b)
        return;
    __pci_bus_assign_resources(b, add_head, fail_head);
    setup_bridge_of_class(dev, b);
}

void pci_bus_assign_resources(const pci_bus* bus) { __pci_bus_assign_resources(bus, nullptr, nullptr); }

void pci_assign_unassigned_root_bus_resources(pci_bus* bus)
{
    LIST_HEAD(realloc_list);
    LIST_HEAD(fail_head);
    int pci_try_num = 1;
    if (realloc_mode > 1) {
        int max_depth = pci_bus_get_depth(bus);
        pci_try_num = max_depth + 1;
        dev_info(&bus->dev, "max bus depth: %d pci_try_num: %d\n", max_depth, pci_try_num);
    }
    for (int tried_times = 1;; tried_times++) {
        // Only the last pass keeps the extras optional; the earlier ones
        // make them required, so that windows above can grow for them.
        list_head* add_list = tried_times == pci_try_num ? &realloc_list : nullptr;
        __pci_bus_size_bridges(bus, add_list);
        pci_root_bus_distribute_available_resources(bus, add_list);
        __pci_bus_assign_resources(bus, add_list, &fail_head);
        check_realloc_consumed(add_list);

        if (list_empty(&fail_head))
            break;
        if (tried_times >= pci_try_num) {
            if (realloc_mode == -1)
                dev_info(&bus->dev, "Some PCI device resources are unassigned, try booting with pci=realloc\n");
            free_pending_list(&fail_head);
            break;
        }
        dev_info(&bus->dev, "No. %d try to assign unassigned res\n", tried_times + 1);
        release_for_failed(&fail_head, tried_times + 1 > 2 ? whole_subtree : leaf_only);
        restore_failed(&fail_head);
    }
    pci_bus_dump_resources(bus);
}

void pci_assign_unassigned_resources()
{
    for (pci_bus& root_bus : list_entries<&pci_bus::node>(&pci_root_buses))
        pci_assign_unassigned_root_bus_resources(&root_bus);
}

void pci_assign_unassigned_bridge_resources(pci_dev* bridge)
{
    pci_bus* parent = bridge->subordinate;
    LIST_HEAD(add_list);
    LIST_HEAD(fail_head);
    for (int tried_times = 1;; tried_times++) {
        __pci_bus_size_bridges(parent, &add_list);
        // Spare space goes to hot-plug bridges below, so that the hierarchy
        // can grow later.
        pci_bridge_distribute_available_resources(bridge, &add_list);
        __pci_bridge_assign_resources(bridge, &add_list, &fail_head);
        check_realloc_consumed(&add_list);
        if (list_empty(&fail_head))
            break;
        if (tried_times >= 2) {
            free_pending_list(&fail_head);
            break;
        }
        printk(KERN_DEBUG "PCI: No. %d try to assign unassigned res\n", tried_times + 1);
        release_for_failed(&fail_head, whole_subtree);
        restore_failed(&fail_head);
    }
    int retval = pci_reenable_device(bridge);
    if (retval)
        pci_err(bridge, "Error reenabling bridge (%d)\n", retval);
    pci_set_master(bridge);
}

void pci_assign_unassigned_bus_resources(pci_bus* bus)
{
    LIST_HEAD(add_list);
    {
        rwsem_read_guard guard(&pci_bus_sem);
        for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
            if (pci_is_bridge(&dev) && dev.subordinate)
                __pci_bus_size_bridges(dev.subordinate, &add_list);
        }
    }
    __pci_bus_assign_resources(bus, &add_list, nullptr);
    check_realloc_consumed(&add_list);
}

// ---- Keeping firmware's layout -----------------------------------------------

int pci_claim_bridge_resource(pci_dev* bridge, int i)
{
    if (i < PCI_BRIDGE_RESOURCES || i > PCI_BRIDGE_RESOURCE_END)
        return 0;
    if (pci_claim_resource(bridge, i) == 0)
        return 0;
    if ((bridge->class_ >> 8) != PCI_CLASS_BRIDGE_PCI)
        return 0;
    // Firmware's window reaches beyond its parent's: keep the part inside.
    if (!pci_bus_clip_resource(bridge, i))
        return -EINVAL;
    switch (i) {
    case PCI_BRIDGE_IO_WINDOW:
        pci_setup_bridge_io(bridge);
        break;
    case PCI_BRIDGE_MEM_WINDOW:
        pci_setup_bridge_mmio(bridge);
        break;
    case PCI_BRIDGE_PREF_MEM_WINDOW:
        pci_setup_bridge_mmio_pref(bridge);
        break;
    default:
        return -EINVAL;
    }
    return pci_claim_resource(bridge, i) == 0 ? 0 : -EINVAL;
}

namespace {

void pci_bus_allocate_resources(pci_bus* b)
{
    // The windows of a bridge before the resources below it.
    if (b->self) {
        pci_read_bridge_bases(b);
        for (int i = PCI_BRIDGE_RESOURCES; i < DEVICE_COUNT_RESOURCE; i++) {
            resource* r = &b->self->resource[i];
            if (r->flags && !r->parent)
                pci_claim_bridge_resource(b->self, i);
        }
    }
    for (pci_bus& child : list_entries<&pci_bus::node>(&b->children))
        pci_bus_allocate_resources(&child);
}

void pci_bus_allocate_dev_resources(pci_bus* b)
{
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&b->devices)) {
        for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++) {
            resource* r = &dev.resource[i];
            if (r->flags && !r->parent)
                pci_claim_resource(&dev, i);
        }
        if (dev.subordinate)
            pci_bus_allocate_dev_resources(dev.subordinate);
    }
}

}  // namespace

void pci_bus_claim_resources(pci_bus* bus)
{
    pci_bus_allocate_resources(bus);
    pci_bus_allocate_dev_resources(bus);
}

// ---- Making room for a resized BAR --------------------------------------------

namespace {

// Undoes a failed resize: every saved resource back in place, claimed and
// written again, newest first (entries are added at the head), so that the
// topmost window is back before the windows and BARs inside it.
void restore_saved(list_head* saved)
{
    for (pending_resource& s : list_entries<&pending_resource::list>(saved)) {
        resource* res = s.res;
        pci_dev* dev = s.dev;
        int i = resource_index(&s);
        if (res->parent) {
            release_child_resources(res);
            release_resource(res);
        }
        res->start = s.start;
        res->end = s.end;
        res->flags = s.flags;
        if (pci_claim_resource(dev, i) == 0 && i <= PCI_ROM_RESOURCE) {
            pci_update_resource(dev, i);
            pci_info(dev, "%s %pR: old value restored\n", pci_resource_name(dev, unsigned(i)), res);
        }
        if (dev->subordinate) {
            pcibios_setup_bridge(dev->subordinate, all_window_types);
            __pci_setup_bridge(dev->subordinate, all_window_types);
        }
    }
    free_pending_list(saved);
}

}  // namespace

int pci_do_resource_release_and_resize(pci_dev* pdev, int resno, int size, int exclude_mask)
{
    resource* res = &pdev->resource[resno];
    unsigned long type = res->flags;
    LIST_HEAD(saved);
    LIST_HEAD(added);
    LIST_HEAD(failed);
    int ret = 0;

    down_read(&pci_bus_sem);
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
        resource* r = &pdev->resource[i];
        if ((exclude_mask & (1 << i)) || !r->end || !resource_size(r) || r->flags != type)
            continue;
        if (add_to_list(&saved, pdev, r, 0, 0)) {
            ret = -ENOMEM;
            goto restore;
        }
        pci_release_resource(pdev, i);
    }

    // Sizes are 2^(code + 20), held in 32 bits.
    res->end = res->start + resource_size_t(u64(1) << (size + 20)) - 1;

    if (pci_is_root_bus(pdev->bus))
        goto out;

    {
        pci_dev* bridge = nullptr;
        for (pci_dev* next = pdev->bus->self; next;) {
            bridge = next;
            int i;
            for (i = PCI_BRIDGE_RESOURCES; i <= PCI_BRIDGE_PREF_MEM_WINDOW; i++) {
                resource* r = &bridge->resource[i];
                if (((r->flags ^ type) & PCI_RES_TYPE_MASK) || r->child)
                    continue;
                if (add_to_list(&saved, bridge, r, 0, 0)) {
                    ret = -ENOMEM;
                    goto restore;
                }
                pci_info(bridge, "%s %pR: releasing\n", pci_resource_name(bridge, unsigned(i)), r);
                if (r->parent)
                    release_resource(r);
                r->start = 0;
                r->end = 0;
                break;
            }
            if (i > PCI_BRIDGE_PREF_MEM_WINDOW)
                break;
            next = pci_is_root_bus(bridge->bus) ? nullptr : bridge->bus->self;
        }

        if (list_empty(&saved)) {
            ret = -ENOENT;
            goto restore;
        }
        __pci_bus_size_bridges(bridge->subordinate, &added);
        __pci_bridge_assign_resources(bridge, &added, &failed);
        check_realloc_consumed(&added);
        if (!list_empty(&failed)) {
            free_pending_list(&failed);
            ret = -ENOSPC;
            goto restore;
        }
        for (pending_resource& s : list_entries<&pending_resource::list>(&saved)) {
            if (s.dev->subordinate) {
                pcibios_setup_bridge(s.dev->subordinate, all_window_types);
                __pci_setup_bridge(s.dev->subordinate, all_window_types);
            }
        }
    }
out:
    free_pending_list(&saved);
    up_read(&pci_bus_sem);
    return 0;

restore:
    restore_saved(&saved);
    up_read(&pci_bus_sem);
    return ret;
}

EXPORT_SYMBOL(pci_setup_cardbus);
EXPORT_SYMBOL(pci_bus_assign_resources);
EXPORT_SYMBOL(pci_bus_claim_resources);
EXPORT_SYMBOL(pci_assign_unassigned_bridge_resources);
EXPORT_SYMBOL(pci_assign_unassigned_bus_resources);

}  // namespace orvek
