// Host bridges and root buses: allocating the records, registering a host
// bridge with its root bus and windows, the one-call scans below it, and the
// translation between CPU-side resources and bus addresses through the
// bridge's windows.
#include "pci.h"

#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/of.h>
#include <orvek/of_pci.h>
#include <orvek/sprintf.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Builds a root bus on a host bridge and scans what lies below it. Windows arrive as a list of
// resource entries, each with an offset; pci_register_host_bridge merges them, gives them to the
// root bus and leaves them on bridge->windows, where the two translation functions look offsets
// up. pci_create_root_bus does this for callers without a bridge of their own, the scan functions
// add the bus-number range and the enumeration, and pci_host_probe goes on to resources and
// devices. Bridge and bus are reference-counted: the bus holds its bridge, and release callbacks
// free them.
const resource all_bus_numbers_template = {
    .start = 0, .end = 255, .name = "PCI busn", .flags = IORESOURCE_BUS, .desc = 0,
};
// The writable copy exists because pci_add_resource takes a non-const resource; pci_scan_bus
// passes this same object on every call.
resource all_bus_numbers = all_bus_numbers_template;

// Runs when the last reference to a bus goes. The put matches the get_device in
// pci_register_host_bridge and may in turn release the bridge, so nothing after it may use
// bus->bridge.
void release_pcibus_dev(device* dev)
{
    pci_bus* bus = to_pci_bus(dev);
    put_device(bus->bridge);
    pci_bus_remove_resources(bus);
    pci_release_bus_of_node(bus);
    kfree(bus);
}

void pci_release_host_bridge_dev(device* dev)
{
    pci_host_bridge* bridge = to_pci_host_bridge(dev);
    // The driver's hook runs first, while the windows and the private area behind the bridge still
    // exist.
    if (bridge->release_fn)
        bridge->release_fn(bridge);
    pci_free_resource_list(&bridge->windows);
    pci_free_resource_list(&bridge->dma_ranges);
    kfree(bridge);
}

void pci_init_host_bridge(pci_host_bridge* bridge)
{
    INIT_LIST_HEAD(&bridge->windows);
    INIT_LIST_HEAD(&bridge->dma_ranges);
    bridge->native_aer = true;
    bridge->native_pcie_hotplug = true;
    bridge->native_shpc_hotplug = true;
    bridge->native_pme = true;
    bridge->native_ltr = true;
    bridge->native_dpc = true;
    bridge->native_cxl_error = true;
    bridge->domain_nr = -1;
    device_initialize(&bridge->dev);
}

void devm_pci_alloc_host_bridge_release(void* data) { pci_free_host_bridge(static_cast<pci_host_bridge*>(data)); }

// Joins windows that continue each other with the same flags and offset,
// leaving the first of each pair empty.
void coalesce_windows(list_head* resources)
{
    // Only list neighbours are compared, and the merge goes forward so that a run collapses into
    // its last entry. With equal flags and offsets, 0x1000-0x1fff followed by 0x2000-0x2fff leaves
    // the first all zero and the second 0x1000-0x2fff, which can then join a third starting at
    // 0x3000.
    for (resource_entry& win : list_entries<&resource_entry::node>(resources)) {
        if (win.node.next == resources)
            break;
        resource_entry* next = list_entry(win.node.next, resource_entry, node);
        resource* res = win.res;
        resource* next_res = next->res;
        if (res->flags != next_res->flags || win.offset != next->offset)
            continue;
        if (res->end + 1 == next_res->start) {
            next_res->start = res->start;
            res->flags = res->start = res->end = 0;
        }
    }
}

}  // namespace

// Buses get no release function of their own, so dev_release here is what frees them once their
// device is registered with this class.
const device_class pcibus_class = {
    .name = "pci_bus",
    .dev_groups = pcibus_groups,
    .dev_release = release_pcibus_dev,
};

namespace {

int pcibus_class_init() { return class_register(&pcibus_class); }
postcore_initcall(pcibus_class_init);

}  // namespace

pci_bus* pci_alloc_bus(pci_bus* parent)
{
    auto* b = static_cast<pci_bus*>(kzalloc(sizeof(pci_bus), GFP_KERNEL));
    if (!b)
        return nullptr;
    INIT_LIST_HEAD(&b->node);
    INIT_LIST_HEAD(&b->children);
    INIT_LIST_HEAD(&b->devices);
    INIT_LIST_HEAD(&b->slots);
    INIT_LIST_HEAD(&b->resources);
    b->max_bus_speed = PCI_SPEED_UNKNOWN;
    b->cur_bus_speed = PCI_SPEED_UNKNOWN;
    // Restrictions such as PCI_BUS_FLAGS_NO_MSI spread down the tree by this copy, which is made
    // once: a flag set on the parent later does not reach this bus.
    if (parent)
        b->bus_flags = parent->bus_flags;
    return b;
}

pci_host_bridge* pci_alloc_host_bridge(size_t priv)
{
    // The caller's private area of priv bytes follows the bridge in the same zeroed block and is
    // freed along with it.
    auto* bridge = static_cast<pci_host_bridge*>(kzalloc(sizeof(pci_host_bridge) + priv, GFP_KERNEL));
    if (!bridge)
        return nullptr;
    pci_init_host_bridge(bridge);
    bridge->dev.release = pci_release_host_bridge_dev;
    return bridge;
}

pci_host_bridge* devm_pci_alloc_host_bridge(device* parent, size_t priv)
{
    pci_host_bridge* bridge = pci_alloc_host_bridge(priv);
    if (!bridge)
        return nullptr;
    bridge->dev.parent = parent;
    // A failed devm_add_action does not run the action, so the bridge has to be freed here.
    if (devm_add_action(parent, devm_pci_alloc_host_bridge_release, bridge)) {
        pci_free_host_bridge(bridge);
        return nullptr;
    }
    // On failure the managed action still drops the bridge at unbind.
    if (devm_of_pci_bridge_init(parent, bridge))
        return nullptr;
    return bridge;
}

// Expects ops, sysdata, busnr and the windows to be filled in already. On failure the caller still
// owns the bridge and must drop it; on success bridge->bus is the new root bus.
int pci_register_host_bridge(pci_host_bridge* bridge)
{
    device* parent = bridge->dev.parent;
    pci_bus* b = pci_alloc_bus(nullptr);
    if (!b)
        return -ENOMEM;
    bridge->bus = b;
    b->sysdata = bridge->sysdata;
    b->ops = bridge->ops;
    b->number = u8(bridge->busnr);
    b->busn_res.start = resource_size_t(bridge->busnr);

    // One domain cannot hold two buses with the same number. Nothing is registered yet, so a plain
    // kfree undoes the work up to here.
    if (pci_find_bus(pci_domain_nr(b), bridge->busnr)) {
        kfree(b);
        return -EEXIST;
    }

    dev_set_name(&bridge->dev, "pci%04x:%02x", pci_domain_nr(b), bridge->busnr);
    int err = pcibios_root_bridge_prepare(bridge);
    if (err) {
        kfree(b);
        return err;
    }

    LIST_HEAD(resources);
    // The windows wait on a local list while the devices are registered, and return to the bridge
    // one at a time below. The error paths after this point splice them back so that the bridge's
    // release can free them.
    list_splice_init(&bridge->windows, &resources);
    err = device_add(&bridge->dev);
    if (err) {
        list_splice_init(&resources, &bridge->windows);
        kfree(b);
        return err;
    }

    b->bridge = get_device(&bridge->dev);
    device_enable_async_suspend(b->bridge);
    pci_set_bus_of_node(b);
    // Set before the scan creates child buses, so that pci_alloc_bus copies the flag to them.
    if (bridge->msi_domain && !pci_host_of_has_msi_map(parent))
        b->bus_flags |= PCI_BUS_FLAGS_NO_MSI;

    b->dev.cls = &pcibus_class;
    b->dev.parent = b->bridge;
    dev_set_name(&b->dev, "%04x:%02x", pci_domain_nr(b), b->number);
    err = device_register(&b->dev);
    if (err) {
        // The bus's release drops its reference on the bridge: the bridge
        // is deleted while the caller's reference keeps it.
        device_del(&bridge->dev);
        // Once device_register has been called, even in vain, the bus must go through its
        // reference count rather than kfree.
        put_device(&b->dev);
        list_splice_init(&resources, &bridge->windows);
        return err;
    }

    pcibios_add_bus(b);
    if (b->ops->add_bus) {
        err = b->ops->add_bus(b);
        // A failing add_bus is only reported; registration carries on and can still return 0.
        if (WARN_ON(err < 0))
            dev_err(&b->dev, "failed to add bus: %d\n", err);
    }
    pci_create_legacy_files(b);

    if (parent)
        dev_info(parent, "PCI host bridge to bus %s\n", dev_name(&b->dev));
    else
        pr_info("PCI host bridge to bus %s\n", dev_name(&b->dev));

    coalesce_windows(&resources);
    for (resource_entry& win : list_entries<&resource_entry::node>(&resources)) {
        resource* res = win.res;
        resource_size_t offset = win.offset;
        // This is the form coalesce_windows leaves behind for a window merged into its neighbour;
        // the entry is dropped instead of reaching the bus.
        if (!res->flags && !res->start && !res->end) {
            release_resource(res);
            list_del(&win.node);
            kfree(&win);
            continue;
        }
        list_move_tail(&win.node, &bridge->windows);
        if (res->flags & IORESOURCE_BUS)
            pci_bus_insert_busn_res(b, b->number, int(res->end));
        else
            pci_bus_add_resource(b, res, 0);

        char addr[64] = "";
        // The offset is the CPU address minus the bus address: a window at 0x80000000-0x8fffffff
        // with offset 0x80000000 prints bus addresses 0x00000000-0x0fffffff.
        if (offset) {
            if (resource_type(res) == IORESOURCE_IO)
                snprintf(addr, sizeof addr, " (bus address [%#06llx-%#06llx])",
                         (unsigned long long)(res->start - offset), (unsigned long long)(res->end - offset));
            else
                snprintf(addr, sizeof addr, " (bus address [%#010llx-%#010llx])",
                         (unsigned long long)(res->start - offset), (unsigned long long)(res->end - offset));
        }
        dev_info(&b->dev, "root bus resource %pR%s\n", res, addr);
    }

    // Linking comes last, so that whoever walks pci_root_buses under the semaphore finds the bus
    // with its windows attached.
    rwsem_write_guard guard(&pci_bus_sem);
    list_add_tail(&b->node, &pci_root_buses);
    return 0;
}

pci_bus* pci_create_root_bus(device* parent, int bus, pci_config_ops* ops, void* sysdata, list_head* resources)
{
    pci_host_bridge* bridge = pci_alloc_host_bridge(0);
    if (!bridge)
        return nullptr;
    bridge->dev.parent = parent;
    // Empties the caller's list. From here the entries belong to the bridge, and the put_device on
    // failure frees them with it.
    list_splice_init(resources, &bridge->windows);
    bridge->sysdata = sysdata;
    bridge->busnr = bus;
    bridge->ops = ops;
    if (pci_register_host_bridge(bridge) < 0) {
        put_device(&bridge->dev);
        return nullptr;
    }
    return bridge->bus;
}

namespace {

// Scans a new root bus; without a bus-number window its range is first
// taken to the end and then cut to the highest bus found.
void scan_root_bus(pci_bus* b, int bus, bool has_busn)
{
    if (!has_busn) {
        dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bus);
        // With bus 0 and a highest bus of 3, the range is 00-ff during the scan and 00-03
        // afterwards.
        pci_bus_insert_busn_res(b, bus, 255);
    }
    unsigned max = pci_scan_child_bus(b);
    if (!has_busn)
        pci_bus_update_busn_res_end(b, int(max));
}

}  // namespace

int pci_scan_root_bus_bridge(pci_host_bridge* bridge)
{
    if (!bridge)
        return -EINVAL;
    bool found = false;
    for (resource_entry& win : list_entries<&resource_entry::node>(&bridge->windows)) {
        if (win.res->flags & IORESOURCE_BUS) {
            // The first bus-number window overrides the busnr set by the caller; without one that
            // value stands.
            bridge->busnr = int(win.res->start);
            found = true;
            break;
        }
    }
    int ret = pci_register_host_bridge(bridge);
    if (ret < 0)
        return ret;
    scan_root_bus(bridge->bus, bridge->busnr, found);
    return 0;
}

pci_bus* pci_scan_root_bus(device* parent, int bus, pci_config_ops* ops, void* sysdata, list_head* resources)
{
    // The search has to come before pci_create_root_bus, which takes the entries off the list.
    bool found = false;
    for (resource_entry& win : list_entries<&resource_entry::node>(resources)) {
        if (win.res->flags & IORESOURCE_BUS) {
            found = true;
            break;
        }
    }
    pci_bus* b = pci_create_root_bus(parent, bus, ops, sysdata, resources);
    if (b)
        scan_root_bus(b, bus, found);
    return b;
}

pci_bus* pci_scan_bus(int bus, pci_config_ops* ops, void* sysdata)
{
    LIST_HEAD(resources);
    pci_add_resource(&resources, &ioport_resource);
    pci_add_resource(&resources, &iomem_resource);
    pci_add_resource(&resources, &all_bus_numbers);
    pci_bus* b = pci_create_root_bus(nullptr, bus, ops, sysdata, &resources);
    if (b) {
        pci_scan_child_bus(b);
    } else {
        // Entries remain here only if the bridge could not be allocated; after a failed
        // registration the list is already empty and this does nothing.
        pci_free_resource_list(&resources);
    }
    return b;
}

int pci_host_probe(pci_host_bridge* bridge)
{
    int ret = pci_scan_root_bus_bridge(bridge);
    if (ret < 0) {
        dev_err(bridge->dev.parent, "Scanning root bridge failed\n");
        return ret;
    }
    pci_bus* bus = bridge->bus;
    // With PCI_PROBE_ONLY the addresses already in the devices are claimed as they are. Otherwise
    // bridge windows are sized before addresses are assigned, because the assignment relies on
    // those sizes. Both come before pci_bus_add_devices, which lets drivers bind.
    if (pci_has_flag(PCI_PROBE_ONLY)) {
        pci_bus_claim_resources(bus);
    } else {
        pci_bus_size_bridges(bus);
        pci_bus_assign_resources(bus);
        for (pci_bus& child : list_entries<&pci_bus::node>(&bus->children))
            pcie_bus_configure_settings(&child);
    }
    pci_bus_add_devices(bus);
    return 0;
}

void pci_add_resource_offset(list_head* resources, resource* res, resource_size_t offset)
{
    resource_entry* entry = resource_list_create_entry(res, 0);
    // There is no return value, so the log line is the only sign that a window is absent from the
    // list.
    if (!entry) {
        pr_err("PCI: can't add host bridge window %pR\n", res);
        return;
    }
    entry->offset = offset;
    list_add_tail(&entry->node, resources);
}

void pci_add_resource(list_head* resources, resource* res) { pci_add_resource_offset(resources, res, 0); }

void pci_free_resource_list(list_head* resources) { resource_list_free(resources); }

int devm_request_pci_bus_resources(device* dev, list_head* resources)
{
    for (resource_entry& win : list_entries<&resource_entry::node>(resources)) {
        resource* res = win.res;
        resource* parent;
        switch (resource_type(res)) {
        case IORESOURCE_IO:
            parent = &ioport_resource;
            break;
        case IORESOURCE_MEM:
            parent = &iomem_resource;
            break;
        default:
            // Bus-number windows have no place in the port or memory trees and are passed over.
            continue;
        }
        int err = devm_request_resource(dev, parent, res);
        if (err)
            return err;
    }
    return 0;
}

namespace {

bool region_contains(const pci_bus_region* r1, const pci_bus_region* r2)
{
    return r1->start <= r2->start && r1->end >= r2->end;
}

}  // namespace

void pcibios_resource_to_bus(pci_bus* bus, pci_bus_region* region, resource* res)
{
    pci_host_bridge* bridge = pci_find_host_bridge(bus);
    // Stays zero when no window contains the resource, so the bus address then equals the CPU
    // address. With a window offset of 0x80000000, CPU address 0x90001000 becomes 0x10001000.
    resource_size_t offset = 0;
    for (resource_entry& win : list_entries<&resource_entry::node>(&bridge->windows)) {
        if (resource_contains(win.res, res)) {
            offset = win.offset;
            break;
        }
    }
    region->start = u64(resource_size_t(res->start - offset));
    region->end = u64(resource_size_t(res->end - offset));
}

void pcibios_bus_to_resource(pci_bus* bus, resource* res, pci_bus_region* region)
{
    pci_host_bridge* bridge = pci_find_host_bridge(bus);
    resource_size_t offset = 0;
    for (resource_entry& win : list_entries<&resource_entry::node>(&bridge->windows)) {
        // A bus region carries no type, so the caller must set the flags of res first: port and
        // memory windows may cover the same bus addresses.
        if (resource_type(res) != resource_type(win.res))
            continue;
        // The window is moved to the bus side before comparing. Bus address 0x10001000 in a window
        // with offset 0x80000000 yields 0x90001000, the reverse of pcibios_resource_to_bus.
        pci_bus_region bus_region = {resource_size_t(win.res->start - win.offset),
                                     resource_size_t(win.res->end - win.offset)};
        if (region_contains(&bus_region, region)) {
            offset = win.offset;
            break;
        }
    }
    res->start = resource_size_t(region->start + offset);
    res->end = resource_size_t(region->end + offset);
}

EXPORT_SYMBOL(pci_alloc_host_bridge);
EXPORT_SYMBOL(devm_pci_alloc_host_bridge);
EXPORT_SYMBOL_GPL(pci_create_root_bus);
EXPORT_SYMBOL(pci_scan_root_bus_bridge);
EXPORT_SYMBOL(pci_scan_root_bus);
EXPORT_SYMBOL(pci_scan_bus);
EXPORT_SYMBOL_GPL(pci_host_probe);
EXPORT_SYMBOL(pci_add_resource);
EXPORT_SYMBOL(pci_add_resource_offset);
EXPORT_SYMBOL(pci_free_resource_list);
EXPORT_SYMBOL(devm_request_pci_bus_resources);
EXPORT_SYMBOL(pcibios_resource_to_bus);
EXPORT_SYMBOL(pcibios_bus_to_resource);

}  // namespace orvek
