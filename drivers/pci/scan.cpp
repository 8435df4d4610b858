// Scanning buses: every device number and function of a bus, the bridges
// to the buses behind them with their bus numbers (kept from firmware in a
// first pass, assigned in a second), the bus-number ranges as resources so
// that no two overlap, the extra numbers hot-plug bridges reserve, and
// rescans.
#include "pci.h"

#include <orvek/export.h>
#include <orvek/sprintf.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

// Builds the tree of buses below a root by probing functions and following bridges downward.
// pci_scan_child_bus_extend probes the slots of a bus, then hands its bridges twice to
// pci_scan_bridge_extend, which finds or creates the bus behind a bridge and recurses through
// scan_behind_bridge. The highest bus number so far is passed down and handed back, and new
// numbers are taken from just above it. Pass 0 has to finish for all bridges of a bus before pass
// 1 starts, because pass 1 assigns numbers above those that pass 0 kept. While a scan runs,
// scan_depth and scanning in each bus bound the recursion.
unsigned long hotplug_bus_reserve = 1;

namespace {

// The per-domain roots of the bus-number ranges, kept for ever.
struct pci_domain_busn_res {
    list_head list;
    resource res;
    int domain_nr;
};

LIST_HEAD(pci_domain_busn_res_list);

// Creates the range on the first request for a domain, so that later root buses of that domain are
// checked against the same one. Null means that the allocation failed.
resource* get_pci_domain_busn_res(int domain_nr)
{
    for (pci_domain_busn_res& r : list_entries<&pci_domain_busn_res::list>(&pci_domain_busn_res_list)) {
        if (r.domain_nr == domain_nr)
            return &r.res;
    }
    auto* r = static_cast<pci_domain_busn_res*>(kzalloc(sizeof(pci_domain_busn_res), GFP_KERNEL));
    if (!r)
        return nullptr;
    r->domain_nr = domain_nr;
    r->res.start = 0;
    // Bus numbers are eight bits wide and the end is inclusive.
    r->res.end = 0xff;
    r->res.flags = IORESOURCE_BUS | IORESOURCE_PCI_FIXED;
    list_add_tail(&r->list, &pci_domain_busn_res_list);
    return &r->res;
}

}  // namespace

// Fills in busn_res before trying to claim it, so the bus holds the new numbers even when the
// result is false. False means that there was no parent range, or that the claim met a conflict,
// which is logged.
bool pci_bus_insert_busn_res(pci_bus* b, int bus, int bus_max)
{
    resource* res = &b->busn_res;
    res->start = resource_size_t(bus);
    res->end = resource_size_t(bus_max);
    res->flags = IORESOURCE_BUS;
    resource* parent_res;
    if (!pci_is_root_bus(b)) {
        parent_res = &b->parent->busn_res;
    } else {
        parent_res = get_pci_domain_busn_res(pci_domain_nr(b));
        res->flags |= IORESOURCE_PCI_FIXED;
    }
    if (!parent_res)
        return false;
    resource* conflict = request_resource_conflict(parent_res, res);
    if (conflict)
        dev_info(&b->dev, "busn_res: can not insert %pR under %s%pR (conflicts with %s %pR)\n", res,
                 pci_is_root_bus(b) ? "domain " : "", parent_res, conflict->name, conflict);
    return conflict == nullptr;
}

// Moves the end and keeps the start. An end below the start is refused because the unsigned size
// would wrap; start 2 with bus_max 5 gives a size of 5 - 2 + 1 = 4.
int pci_bus_update_busn_res_end(pci_bus* b, int bus_max)
{
    resource* res = &b->busn_res;
    if (res->start > resource_size_t(bus_max))
        return -EINVAL;
    // Copied first, because the message prints the range as it was before the adjustment.
    resource old_res = *res;
    resource_size_t size = resource_size_t(bus_max) - res->start + 1;
    int ret = adjust_resource(res, res->start, size);
    dev_info(&b->dev, "busn_res: %pR end %s updated to %02x\n", &old_res, ret ? "can not be" : "is", bus_max);
    // A range that is not in the tree yet, for instance after an earlier conflict, gets another
    // try with its new end.
    if (!ret && !res->parent)
        pci_bus_insert_busn_res(b, int(res->start), int(res->end));
    return ret;
}

// A range without flags or without a parent is not claimed, so there is nothing to give back.
void pci_bus_release_busn_res(pci_bus* b)
{
    resource* res = &b->busn_res;
    if (!res->flags || !res->parent)
        return;
    int ret = release_resource(res);
    dev_info(&b->dev, "busn_res: %pR %s released\n", res, ret ? "can not be" : "is");
}

namespace {

// Turns the highest rate bit set in agpstat into a table index, which bit 3 of rate shifts up by
// two. With rate 8 and agpstat 1 the index is 1 + 2 = 3 and the result 0x0f; with agpstat 4 it is
// 5, outside the table, and the result is 0x0c.
unsigned char agp_speed(unsigned char rate, unsigned char agpstat)
{
    int index = 0;
    if (agpstat & 4)
        index = 3;
    else if (agpstat & 2)
        index = 2;
    else if (agpstat & 1)
        index = 1;
    else
        goto out;
    if (rate & 0x8) {
        index += 2;
        if (index > 5)
            index = 0;
    }
out:
    static const unsigned char codes[] = {0x0c, 0x0d, 0x0e, 0x0f, 0x10};
    return index < 5 ? codes[index] : 0x0c;
}

// Needs bus->self to be set. A PCI-X capability overrides what AGP gave and ends the search, so
// the PCIe link registers are read only without one.
void pci_set_bus_speed(pci_bus* bus)
{
    pci_dev* bridge = bus->self;
    int pos = pci_find_capability(bridge, PCI_CAP_ID_AGP);
    if (!pos)
        pos = pci_find_capability(bridge, PCI_CAP_ID_AGP3);
    if (pos) {
        u32 agpstat, agpcmd;
        pci_read_config_dword(bridge, pos + PCI_AGP_STATUS, &agpstat);
        bus->max_bus_speed = agp_speed(u8(agpstat & 8), u8(agpstat & 7));
        pci_read_config_dword(bridge, pos + PCI_AGP_COMMAND, &agpcmd);
        // The command register supplies the rate in use, but the bit that shifts the scale still
        // comes from the status register.
        bus->cur_bus_speed = agp_speed(u8(agpstat & 8), u8(agpcmd & 7));
    }
    pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
    if (pos) {
        u16 status;
        pci_read_config_word(bridge, pos + PCI_X_SSTATUS, &status);
        unsigned char max;
        if (status & 0x8000)
            max = 0x13;
        else if (status & 0x4000)
            max = 0x0b;
        else if (status & 0x0002)
            max = ((status & 0x3000) >> 12) == 2 ? 0x07 : 0x04;
        else
            max = 0x02;
        bus->max_bus_speed = max;
        static const unsigned char pcix_bus_speed[16] = {0xff, 0x02, 0x03, 0x04, 0xff, 0x05, 0x06, 0x07,
                                                         0xff, 0x09, 0x0a, 0x0b, 0xff, 0x11, 0x12, 0x13};
        // The mask leaves four bits, so the index stays within the 16 entries; status 0x0080 gives
        // index 2 and speed 0x03.
        bus->cur_bus_speed = pcix_bus_speed[(status & 0x03c0) >> 6];
        return;
    }
    if (pci_is_pcie(bridge)) {
        u32 linkcap;
        u16 linksta;
        pcie_capability_read_dword(bridge, PCI_EXP_LNKCAP, &linkcap);
        bus->max_bus_speed = pcie_link_speed[linkcap & PCI_EXP_LNKCAP_SLS];
        pcie_capability_read_word(bridge, PCI_EXP_LNKSTA, &linksta);
        pcie_update_link_speed(bus, linksta);
    }
}

// PCIe ports of the three types pass extended config accesses on. Any other bridge, including
// other PCIe types, qualifies only through a PCI-X capability that reports 266 or 533 MHz.
bool pci_bridge_child_ext_cfg_accessible(pci_dev* bridge)
{
    if (pci_is_pcie(bridge)) {
        int type = pci_pcie_type(bridge);
        if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM || type == PCI_EXP_TYPE_DOWNSTREAM)
            return true;
    }
    int pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
    if (pos) {
        u32 status;
        pci_read_config_dword(bridge, pos + PCI_X_STATUS, &status);
        if (status & (PCI_X_STATUS_266MHZ | PCI_X_STATUS_533MHZ))
            return true;
    }
    return false;
}

// Creates and registers a bus without linking it into the parent's list, which pci_add_new_bus
// does. A null bridge gives a bus with no device of its own above it, hung below the parent's
// bridge device.
pci_bus* pci_alloc_child_bus(pci_bus* parent, pci_dev* bridge, int busnr)
{
    pci_bus* child = pci_alloc_bus(parent);
    if (!child)
        return nullptr;
    child->parent = parent;
    child->sysdata = parent->sysdata;
    child->bus_flags = parent->bus_flags;
    pci_host_bridge* host = pci_find_host_bridge(parent);
    child->ops = host->child_ops ? host->child_ops : parent->ops;

    child->dev.cls = &pcibus_class;
    dev_set_name(&child->dev, "%04x:%02x", pci_domain_nr(child), busnr);

    child->number = u8(busnr);
    child->busn_res.start = resource_size_t(busnr);
    child->primary = u8(parent->busn_res.start);
    // The end stays wide open until the scan behind the bridge shows how many numbers are needed.
    child->busn_res.end = 0xff;

    if (!bridge) {
        child->dev.parent = parent->bridge;
        goto add_dev;
    }
    // Must come before pci_set_bus_speed, which reads the bridge through self.
    child->self = bridge;
    child->bridge = get_device(&bridge->dev);
    child->dev.parent = child->bridge;
    pci_set_bus_of_node(child);
    pci_set_bus_speed(child);

    // The flag was copied from the parent above, so once one bridge blocks extended config space,
    // every bus created below it carries the flag too.
    if (!(parent->bus_flags & PCI_BUS_FLAGS_NO_EXTCFG) && pci_bridge_child_ext_cfg_accessible(bridge)) {
    } else {
        child->bus_flags |= PCI_BUS_FLAGS_NO_EXTCFG;
        pci_info(child, "extended config space not accessible\n");
    }

    // The bus shares the bridge's window resources instead of copying them. Their names point into
    // child->name, so they show the text that pci_scan_bridge_extend writes there later.
    for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
        child->resource[i] = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
        child->resource[i]->name = child->name;
    }
    bridge->subordinate = child;

add_dev:
    if (device_register(&child->dev)) {
        WARN_ON(1);
        if (bridge) {
            // The windows lent their names from the bus, which goes now.
            bridge->subordinate = nullptr;
            for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
                bridge->resource[PCI_BRIDGE_RESOURCES + i].name = pci_name(bridge);
        }
        // After a failed registration the bus is given up by dropping its device reference, not by
        // freeing it directly.
        put_device(&child->dev);
        return nullptr;
    }
    pcibios_add_bus(child);
    // A failing add_bus callback is reported, but the bus is kept and returned.
    if (child->ops->add_bus) {
        int ret = child->ops->add_bus(child);
        if (WARN_ON(ret < 0))
            dev_err(&child->dev, "failed to add bus: %d\n", ret);
    }
    pci_create_legacy_files(child);
    return child;
}

}  // namespace

// The bus can be found by pci_find_bus only after it is linked here, under the write lock that
// pci_find_next_bus takes for reading.
pci_bus* pci_add_new_bus(pci_bus* parent, pci_dev* dev, int busnr)
{
    pci_bus* child = pci_alloc_child_bus(parent, dev, busnr);
    if (child) {
        rwsem_write_guard guard(&pci_bus_sem);
        list_add_tail(&child->node, &parent->children);
    }
    return child;
}

namespace {

// Bus numbers a bridge's Enhanced Allocation capability fixes, if any.
bool pci_ea_fixed_busnrs(pci_dev* dev, u8* sec, u8* sub)
{
    int ea = pci_find_capability(dev, PCI_CAP_ID_EA);
    if (!ea)
        return false;
    // The low byte is the secondary and the next byte the subordinate number, so 0x0503 means
    // buses 3 to 5. The values are returned unchecked; the caller rejects a zero or reversed pair.
    u32 dw;
    pci_read_config_dword(dev, ea + 4, &dw);
    *sec = u8(dw & 0xff);
    *sub = u8((dw >> 8) & 0xff);
    return true;
}

// Scans the bus behind a bridge one nesting level below the bus being
// scanned. A bridge whose numbers lead back to a bus whose scan is already on
// the stack (its own bus, an ancestor, or a sibling that led here) would
// recurse without end; it is reported and the bus is left as it is, with
// `unchanged` returned as the new highest number.
unsigned int scan_behind_bridge(pci_bus* bus, pci_dev* dev, pci_bus* child, unsigned int extra, unsigned int unchanged)
{
    if (child->scanning) {
        pci_warn(dev, "bridge leads back to bus %02x, which is being scanned\n", unsigned(child->number));
        return unchanged;
    }
    // Set for the duration of the nested scan, which compares it with the depth limit, and reset
    // afterwards so that a later scan may start at this bus from level 0.
    child->scan_depth = u8(bus->scan_depth + 1);
    unsigned int max = pci_scan_child_bus_extend(child, extra);
    child->scan_depth = 0;
    return max;
}

// Handles one bridge in one pass and returns the highest bus number in use afterwards. If no bus
// can be created, max comes back unchanged. available_buses is how many numbers pass 1 may spread
// behind the bridge.
int pci_scan_bridge_extend(pci_bus* bus, pci_dev* dev, int max, unsigned int available_buses, int pass)
{
    pci_bus* child;
    int is_cardbus = dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;
    u32 buses, i, j = 0;
    u16 bctl;
    u8 primary, secondary, subordinate;
    bool broken = false;
    bool fixed_buses;
    u8 fixed_sec, fixed_sub;
    int next_busnr;

    pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
    // One dword holds all three numbers: 0x00050201 means primary 1, secondary 2 and subordinate
    // 5. The top byte is the latency timer.
    primary = u8(buses & 0xff);
    secondary = u8((buses >> 8) & 0xff);
    subordinate = u8((buses >> 16) & 0xff);

    // With the other two numbers set, a primary of 0 is taken as unwritable, and the real bus
    // number is used so that the check below doesn't reject the bridge.
    if (!primary && (primary != bus->number) && secondary && subordinate) {
        pci_warn(dev, "Primary bus is hard wired to 0\n");
        primary = bus->number;
    }

    // Checked in pass 0, which either keeps the numbers or clears them for pass 1. On bus 2, a
    // range of 02-05 is invalid because the secondary must lie above 2.
    if (!pass && (primary != bus->number || secondary <= bus->number || secondary > subordinate)) {
        pci_info(dev, "bridge configuration invalid ([bus %02x-%02x]), reconfiguring\n", secondary, subordinate);
        broken = true;
    }

    pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
    // Probing absent devices ends in master aborts, which should not be reported as errors during
    // the scan. Every path from here on leaves through out, where the saved value is restored.
    pci_write_config_word(dev, PCI_BRIDGE_CONTROL, u16(bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT));

    {
        u16 rtcap;
        pcie_capability_read_word(dev, PCI_EXP_RTCAP, &rtcap);
        // Has to be on before the scan below, so that a device that is not ready yet answers its
        // ID read with a retry value.
        if (rtcap & PCI_EXP_RTCAP_CRSVIS)
            pcie_capability_clear_and_set_word_locked(dev, PCI_EXP_RTCTL, 0, PCI_EXP_RTCTL_CRSSVE);
    }

    // Usable numbers are kept and scanned in pass 0, so pass 1 has nothing left to do for them. A
    // bridge cleared in pass 0 reads back zeros in pass 1 and takes the other branch.
    if ((secondary || subordinate) && !pci_has_flag(PCI_REASSIGN_ALL_BUS) && !is_cardbus && !broken) {
        unsigned int cmax;
        if (pass)
            goto out;
        child = pci_find_bus(pci_domain_nr(bus), secondary);
        // On a rescan the bus usually exists already and is scanned again as it stands.
        if (!child) {
            child = pci_add_new_bus(bus, dev, secondary);
            if (!child)
                goto out;
            child->primary = primary;
            pci_bus_insert_busn_res(child, secondary, subordinate);
            child->bridge_ctl = bctl;
        }
        cmax = scan_behind_bridge(bus, dev, child, unsigned(subordinate - secondary), unsigned(max));
        if (cmax > subordinate)
            pci_warn(dev, "bridge has subordinate %02x but max busn %02x\n", subordinate, cmax);
        // The bridge's whole range counts as used, even where the scan found fewer buses, so pass
        // 1 can't assign numbers inside it.
        if (subordinate > max)
            max = subordinate;
    } else {
        if (!pass) {
            // Clears the three bus numbers and keeps the latency timer, so the bridge claims no
            // stale range while its neighbours are scanned.
            if (pci_has_flag(PCI_REASSIGN_ALL_BUS) || broken || is_cardbus)
                pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses & ~0xffffffu);
            goto out;
        }

        // Status error bits are cleared by writing ones to them.
        pci_write_config_word(dev, PCI_STATUS, 0xffff);

        fixed_buses = dev->hdr_type == PCI_HEADER_TYPE_BRIDGE && pci_ea_fixed_busnrs(dev, &fixed_sec, &fixed_sub) &&
                      fixed_sec && fixed_sub >= fixed_sec;
        next_busnr = fixed_buses ? fixed_sec : max + 1;
        child = pci_find_bus(pci_domain_nr(bus), next_busnr);
        if (!child) {
            child = pci_add_new_bus(bus, dev, next_busnr);
            if (!child)
                goto out;
            // Claims everything up to the end of the parent's range for now; the end is pulled in
            // once the scan has returned.
            pci_bus_insert_busn_res(child, next_busnr, int(bus->busn_res.end));
        }
        // Accounts for the number of the child bus itself. The test keeps an allowance of 0 from
        // wrapping.
        max++;
        if (available_buses)
            available_buses--;

        // Primary 0, start 1 and end 0xff give 0x00ff0100 below the latency byte. The bridge must
        // hold a wide range before the scan, or config accesses to deeper buses would not get
        // through.
        buses = (buses & 0xff000000u) | (u32(child->primary) << 0) | (u32(child->busn_res.start) << 8) |
                (u32(child->busn_res.end) << 16);
        if (is_cardbus) {
            buses &= ~0xff000000u;
            buses |= u32(CARDBUS_LATENCY_TIMER) << 24;
        }
        pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);

        if (!is_cardbus) {
            // Stores the control value read at the start, not the one with master abort reporting
            // turned off.
            child->bridge_ctl = bctl;
            max = int(scan_behind_bridge(bus, dev, child, available_buses, unsigned(max)));
        } else {
            // A CardBus bridge reserves up to three further numbers for the
            // cards behind it, as far as the ranges around it leave room.
            for (i = 0; i < CARDBUS_RESERVE_BUSNR; i++) {
                pci_bus* parent = bus;
                if (pci_find_bus(pci_domain_nr(bus), max + int(i) + 1))
                    break;
                while (parent->parent) {
                    // Looks for an enclosing bus whose range ends within the numbers being
                    // reserved. With max 4 and an ancestor ending at 6, i = 2 triggers this; i is
                    // halved to 1, max becomes 5, and number 6 stays free. The root bus is not
                    // checked.
                    if (!pci_has_flag(PCI_REASSIGN_ALL_BUS) && parent->busn_res.end > resource_size_t(max) &&
                        parent->busn_res.end <= resource_size_t(max) + i) {
                        j = 1;
                    }
                    parent = parent->parent;
                }
                if (j) {
                    i /= 2;
                    break;
                }
            }
            max += int(i);
        }

        // Numbers fixed by the device win over whatever the scan counted.
        if (fixed_buses)
            max = fixed_sub;
        // Narrows the software range and then the bridge register to the numbers really used, so
        // the next bridge can be given the ones above.
        pci_bus_update_busn_res_end(child, max);
        pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, u8(max));
    }

    snprintf(child->name, sizeof child->name, is_cardbus ? "PCI CardBus %04x:%02x" : "PCI Bus %04x:%02x",
             pci_domain_nr(bus), child->number);

    // Reports a child range that sticks out of a bus above it, below the root. It changes nothing,
    // and stops at the first such bus.
    for (pci_bus* parent = bus; parent->parent; parent = parent->parent) {
        if (child->busn_res.end > parent->busn_res.end || child->number > parent->busn_res.end ||
            child->number < parent->number || child->busn_res.end < parent->number) {
            dev_info(&dev->dev, "devices behind bridge are unusable because %pR cannot be assigned for them\n",
                     &child->busn_res);
            break;
        }
    }

out:
    pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl);
    return max;
}

// Only device 0 lies behind a PCIe downstream port, unless every number is
// to be scanned.
bool only_one_child(pci_bus* bus)
{
    pci_dev* bridge = bus->self;
    if (!bridge || pci_has_flag(PCI_SCAN_ALL_PCIE_DEVS))
        return false;
    return pci_is_pcie(bridge) && pcie_downstream_port(bridge);
}

// Bits 8 to 15 of the capability name the next function, so 0x0300 leads to function 3. The number
// has to grow, which ends the chain at 0 and prevents a faulty device from looping the scan.
int next_ari_fn(pci_bus* bus, pci_dev* dev, int fn)
{
    if (!dev)
        return -ENODEV;
    u16 pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI);
    if (!pos)
        return -ENODEV;
    u16 cap;
    pci_read_config_word(dev, pos + PCI_ARI_CAP, &cap);
    int next_fn = (cap >> 8) & 0xff;
    if (next_fn <= fn)
        return -ENODEV;
    (void)bus;
    return next_fn;
}

// Without ARI, functions 1 to 7 are tried one by one, gaps included; a device not marked
// multifunction ends the slot.
int next_fn(pci_bus* bus, pci_dev* dev, int fn)
{
    if (bus->self && bus->self->ari_enabled)
        return next_ari_fn(bus, dev, fn);
    if (fn >= 7)
        return -ENODEV;
    if (dev && !dev->multifunction)
        return -ENODEV;
    return fn + 1;
}

bool jailhouse_cell()
{
    return of_find_compatible_node(nullptr, nullptr, "jailhouse,cell") != nullptr;
}

}  // namespace

int pci_scan_bridge(pci_bus* bus, pci_dev* dev, int max, int pass)
{
    return pci_scan_bridge_extend(bus, dev, max, 0, pass);
}

// Counts the functions found that have not been added yet, so rescanning an unchanged slot gives
// 0. devfn is function 0 of the slot.
int pci_scan_slot(pci_bus* bus, int devfn)
{
    if (only_one_child(bus) && devfn > 0)
        return 0;
    int fn = 0, nr = 0;
    do {
        pci_dev* dev = pci_scan_single_device(bus, devfn + fn);
        if (dev) {
            if (!pci_dev_is_added(dev))
                nr++;
            // Must be set before next_fn is called, which would otherwise stop at this function.
            if (fn > 0)
                dev->multifunction = true;
        } else if (fn == 0) {
            // A hypervisor cell may pass single functions through without
            // function 0.
            if (!jailhouse_cell())
                break;
        }
        fn = next_fn(bus, dev, fn);
    } while (fn >= 0);

    if (bus->self && nr)
        pcie_aspm_init_link_state(bus->self);
    return nr;
}

// The deepest bus whose bridges are scanned (the root bus is level 0).
constexpr unsigned int PCI_MAX_BRIDGE_DEPTH = 16;

// Returns the highest bus number used at or below this bus, starting from its own. available_buses
// is the allowance of further numbers to share among its bridges.
unsigned int pci_scan_child_bus_extend(pci_bus* bus, unsigned int available_buses)
{
    unsigned int used_buses, normal_bridges = 0, hotplug_bridges = 0;
    unsigned int start = unsigned(bus->busn_res.start);
    unsigned int devfn, cmax, max = start;

    // Eight functions to a device, so the steps visit 32 device numbers.
    for (devfn = 0; devfn < 256; devfn += 8)
        pci_scan_slot(bus, int(devfn));

    // The fixup runs on the first scan of a bus, not on rescans.
    if (!bus->is_added) {
        pcibios_fixup_bus(bus);
        bus->is_added = true;
    }

    // Each level of bridges is two nested scan frames. A function that
    // answers as a bridge on every bus it is asked about would nest them
    // until the bus numbers run out, far past what the kernel stack holds:
    // the bridges of a bus this deep are not scanned. Bridges that keep
    // their numbers may lead to buses that already exist elsewhere in the
    // tree, so the nesting of the scan itself is bounded as well as the
    // bus's place in the tree.
    unsigned int depth = bus->scan_depth;
    unsigned int tree_depth = 0;
    for (const pci_bus* b = bus; b->parent; b = b->parent)
        tree_depth++;
    if (tree_depth > depth)
        depth = tree_depth;
    // At level 15 bridges are still followed. At level 16 the functions have been probed above,
    // but the bus returns just its own number.
    if (depth >= PCI_MAX_BRIDGE_DEPTH) {
        dev_warn(&bus->dev, "bridges nested deeper than %u levels are not scanned\n", PCI_MAX_BRIDGE_DEPTH);
        return max;
    }
    // Set after the depth check, whose early return would otherwise leave the mark standing.
    bus->scanning = true;

    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
        if (dev.is_hotplug_bridge)
            hotplug_bridges++;
        else if (pci_is_bridge(&dev))
            normal_bridges++;
    }

    used_buses = 0;
    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
        if (!pci_is_bridge(&dev))
            continue;
        cmax = max;
        max = unsigned(pci_scan_bridge_extend(bus, &dev, int(max), 0, 0));
        // Each bridge counts for one number, plus any others it took. If max goes from 1 to 5,
        // that is 1 + 3 = 4.
        used_buses++;
        if (max - cmax > 1)
            used_buses += max - cmax - 1;
    }

    for (pci_dev& dev : list_entries<&pci_dev::bus_list>(&bus->devices)) {
        if (!pci_is_bridge(&dev))
            continue;
        unsigned int buses = 0;
        // A lone ordinary bridge passes on the whole allowance; otherwise hot-plug bridges share
        // it equally, limited by what is left. With 4 available, two hot-plug bridges and 4 used,
        // the share of 2 is cut to 4 - 4 + 1 = 1.
        if (!hotplug_bridges && normal_bridges == 1) {
            buses = available_buses;
        } else if (dev.is_hotplug_bridge) {
            buses = available_buses / hotplug_bridges;
            // More used than available leaves nothing to share out.
            const unsigned int left = used_buses > available_buses + 1 ? 0 : available_buses - used_buses + 1;
            buses = buses < left ? buses : left;
        }
        cmax = max;
        max = unsigned(pci_scan_bridge_extend(bus, &dev, int(cmax), buses, 1));
        // The first number was counted in pass 0, so only the ones beyond it are added.
        if (max - cmax > 1)
            used_buses += max - cmax - 1;
    }

    if (bus->self && bus->self->is_hotplug_bridge) {
        // A reserve of 0 asks for no further number (not for all of them).
        unsigned int further = hotplug_bus_reserve ? unsigned(hotplug_bus_reserve) - 1 : 0;
        // The larger of the two wishes wins, cut off at the end of the bus's range. With start 2,
        // max 2 and a reserve of 8, max becomes 10 if the range reaches that far.
        unsigned int reserve = available_buses > further ? available_buses : further;
        if (max - start < reserve)
            max = start + reserve < unsigned(bus->busn_res.end) ? start + reserve : unsigned(bus->busn_res.end);
    }
    bus->scanning = false;
    return max;
}

unsigned int pci_scan_child_bus(pci_bus* bus) { return pci_scan_child_bus_extend(bus, 0); }

// Gives a hot-added bridge its numbers with the same two passes, for this bridge alone. Returns -1
// if no number is free or no bus came to exist behind it.
int pci_hp_add_bridge(pci_dev* dev)
{
    pci_bus* parent = dev->bus;
    int busnr, start = int(parent->busn_res.start);
    unsigned int available_buses = 0;
    int end = int(parent->busn_res.end);

    for (busnr = start; busnr <= end; busnr++) {
        if (!pci_find_bus(pci_domain_nr(parent), busnr))
            break;
    }
    // The decrement also happens when the test fails, because the scan expects the last number in
    // use and assigns the one after it. If 2 and 3 are taken, the loop stops at 4 and 3 is passed
    // on.
    if (busnr-- > end) {
        pci_err(dev, "No bus number available for hot-added bridge\n");
        return -1;
    }
    busnr = pci_scan_bridge_extend(parent, dev, busnr, 0, 0);
    // Computed after pass 0, which may have raised busnr by keeping the bridge's own range.
    available_buses = unsigned(end - busnr);
    pci_scan_bridge_extend(parent, dev, busnr, available_buses, 1);
    if (!dev->subordinate)
        return -1;
    return 0;
}

// The order matters: resources are assigned for what the scan found before the devices are added.
unsigned int pci_rescan_bus(pci_bus* bus)
{
    unsigned int max = pci_scan_child_bus(bus);
    pci_assign_unassigned_bus_resources(bus);
    pci_bus_add_devices(bus);
    return max;
}

// As pci_rescan_bus, but starts from a bridge, whose windows take part in the assignment. The
// bridge must already have a subordinate bus.
unsigned int pci_rescan_bus_bridge_resize(pci_dev* bridge)
{
    pci_bus* bus = bridge->subordinate;
    unsigned int max = pci_scan_child_bus(bus);
    pci_assign_unassigned_bridge_resources(bridge);
    pci_bus_add_devices(bus);
    return max;
}

namespace {

// Orders by domain, then bus number, then devfn, and gives 0 only when all three are equal.
int pci_sort_bf_cmp(const device* d_a, const device* d_b)
{
    const pci_dev* a = to_pci_dev(d_a);
    const pci_dev* b = to_pci_dev(d_b);
    if (pci_domain_nr(a->bus) < pci_domain_nr(b->bus))
        return -1;
    if (pci_domain_nr(a->bus) > pci_domain_nr(b->bus))
        return 1;
    if (a->bus->number < b->bus->number)
        return -1;
    if (a->bus->number > b->bus->number)
        return 1;
    if (a->devfn < b->devfn)
        return -1;
    if (a->devfn > b->devfn)
        return 1;
    return 0;
}

}  // namespace

void pci_sort_breadthfirst() { bus_sort_breadthfirst(&pci_bus_type, pci_sort_bf_cmp); }

EXPORT_SYMBOL(pci_scan_child_bus);
EXPORT_SYMBOL(pci_scan_bridge);
EXPORT_SYMBOL(pci_scan_slot);
EXPORT_SYMBOL(pci_add_new_bus);
EXPORT_SYMBOL(pci_hp_add_bridge);
EXPORT_SYMBOL(pci_rescan_bus);

}  // namespace orvek
