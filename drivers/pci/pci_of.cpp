// PCI and the device tree: the nodes of buses and functions, the PCI
// properties of host-bridge and port nodes, INTx routing through
// "interrupt-map" (with the bridge swizzle where a bridge has no node), and
// a host-bridge node's "ranges" and "dma-ranges" as host-bridge windows.
#include "pci.h"

#include <orvek/export.h>
#include <orvek/irqdomain.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_irq.h>
#include <orvek/of_pci.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

namespace orvek {

int of_pci_get_devfn(device_node* np)
{
    u32 reg[5];
    int error = of_property_read_u32_array(np, "reg", reg, ARRAY_SIZE(reg));
    if (error)
        return error;
    return int((reg[0] >> 8) & 0xff);
}

int of_pci_parse_bus_range(device_node* node, resource* res)
{
    u32 bus_range[2];
    int error = of_property_read_u32_array(node, "bus-range", bus_range, ARRAY_SIZE(bus_range));
    if (error)
        return error;
    res->name = node->name;
    res->start = bus_range[0];
    res->end = bus_range[1];
    res->flags = IORESOURCE_BUS;
    return 0;
}

int of_get_pci_domain_nr(device_node* node)
{
    u32 domain;
    int error = of_property_read_u32(node, "orvek,pci-domain", &domain);
    if (error)
        return error;
    return int(u16(domain));
}

int of_pci_get_max_link_speed(device_node* node)
{
    u32 max_link_speed;
    if (of_property_read_u32(node, "max-link-speed", &max_link_speed) || max_link_speed == 0 ||
        max_link_speed > 4)
        return -EINVAL;
    return int(max_link_speed);
}

u32 of_pci_get_slot_power_limit(device_node* node, u8* value_out, u8* scale_out)
{
    u32 mw;
    u8 value, scale;
    if (of_property_read_u32(node, "slot-power-limit-milliwatt", &mw))
        mw = 0;
    // The encoding: a value with a scale of 1, 0.1, 0.01 or 0.001 W, and
    // above 239 W the coded steps of 25 W from 250 W.
    if (mw == 0) {
        value = 0;
        scale = 0;
    } else if (mw <= 255) {
        value = u8(mw);
        scale = 3;
    } else if (mw <= 255 * 10) {
        value = u8(mw / 10);
        scale = 2;
        mw = mw / 10 * 10;
    } else if (mw <= 255 * 100) {
        value = u8(mw / 100);
        scale = 1;
        mw = mw / 100 * 100;
    } else if (mw <= 239 * 1000) {
        value = u8(mw / 1000);
        scale = 0;
        mw = mw / 1000 * 1000;
    } else if (mw < 250 * 1000) {
        value = 0xef;
        scale = 0;
        mw = 239 * 1000;
    } else if (mw <= 600 * 1000) {
        value = u8(0xf0 + (mw / 1000 - 250) / 25);
        scale = 0;
        mw = mw / (1000 * 25) * (1000 * 25);
    } else {
        value = 0xfe;
        scale = 0;
        mw = 600 * 1000;
    }
    if (value_out)
        *value_out = value;
    if (scale_out)
        *scale_out = scale;
    return mw;
}

void of_pci_check_probe_only()
{
    u32 val;
    int ret = of_property_read_u32(of_chosen, "orvek,pci-probe-only", &val);
    if (ret) {
        if (ret == -ENODATA || ret == -EOVERFLOW)
            pr_warn("PCI: OF: orvek,pci-probe-only without valid value, ignoring\n");
        return;
    }
    if (val)
        pci_add_flags(PCI_PROBE_ONLY);
    else
        pci_clear_flags(PCI_PROBE_ONLY);
    pr_info("PCI: OF: PROBE_ONLY %s\n", val ? "enabled" : "disabled");
}

namespace {

bool of_pci_node_has_devfn(device_node* node, unsigned int devfn)
{
    int d = of_pci_get_devfn(node);
    return d >= 0 && unsigned(d) == devfn;
}

}  // namespace

device_node* of_pci_find_child_device(device_node* parent, unsigned int devfn)
{
    if (!parent)
        return nullptr;
    for (device_node* node = of_get_next_child(parent, nullptr); node; node = of_get_next_child(parent, node)) {
        if (of_pci_node_has_devfn(node, devfn))
            return of_node_get(node);
        // Some firmware groups the functions of one device under a node of
        // their own.
        if (of_node_name_eq(node, "multifunc-device")) {
            for (device_node* node2 = of_get_next_child(node, nullptr); node2;
                 node2 = of_get_next_child(node, node2)) {
                if (of_pci_node_has_devfn(node2, devfn))
                    return of_node_get(node2);
            }
        }
    }
    return nullptr;
}

void pci_set_of_node(pci_dev* dev)
{
    device_node* bus_node = dev->bus->dev.of_node;
    if (!bus_node)
        return;
    device_node* node = of_pci_find_child_device(bus_node, dev->devfn);
    device_set_node(&dev->dev, node ? of_fwnode_handle(node) : nullptr);
}

void pci_release_of_node(pci_dev* dev)
{
    of_node_put(dev->dev.of_node);
    device_set_node(&dev->dev, nullptr);
}

void pci_set_bus_of_node(pci_bus* bus)
{
    device_node* node;
    if (!bus->self) {
        node = pcibios_get_phb_of_node(bus);
    } else {
        node = of_node_get(bus->self->dev.of_node);
        if (node && of_property_read_bool(node, "external-facing"))
            bus->self->external_facing = true;
    }
    device_set_node(&bus->dev, node ? of_fwnode_handle(node) : nullptr);
}

void pci_release_bus_of_node(pci_bus* bus)
{
    of_node_put(bus->dev.of_node);
    device_set_node(&bus->dev, nullptr);
}

bool pci_host_of_has_msi_map(device* dev)
{
    return dev && dev->of_node && of_property_present(dev->of_node, "msi-map");
}

void of_pci_make_dev_node(pci_dev*) {}

// ---- INTx routing -------------------------------------------------------------

namespace {

// The interrupt specifier of the function's INTx: its own node's first
// interrupt, else its pin through the nearest "interrupt-map" above, the pin
// swizzled by each bridge on the way that has no node.
int of_irq_parse_pci(const pci_dev* pdev, of_phandle_args* out_irq)
{
    // The messages are the function's, wherever the walk up ends.
    const pci_dev* fn = pdev;
    device_node* dn = pdev->dev.of_node;
    device_node* ppnode = nullptr;
    u8 pin;
    int rc;
    if (dn) {
        rc = of_irq_parse_one(dn, 0, out_irq);
        if (!rc)
            return rc;
    }
    rc = pci_read_config_byte(pdev, PCI_INTERRUPT_PIN, &pin);
    if (rc)
        goto err;
    if (pin == 0)
        return -ENODEV;

    if (dn && of_property_present(dn, "interrupt-map")) {
        pin = pci_swizzle_interrupt_pin(pdev, pin);
        ppnode = dn;
    }
    while (!ppnode) {
        pci_dev* ppdev = pdev->bus->self;
        if (!ppdev) {
            ppnode = pdev->bus->dev.of_node;
            if (!ppnode) {
                rc = -EINVAL;
                goto err;
            }
        } else {
            ppnode = ppdev->dev.of_node;
        }
        if (ppnode)
            break;
        pin = pci_swizzle_interrupt_pin(pdev, pin);
        pdev = ppdev;
    }

    {
        // The unit address is the function's own bus number and devfn (the
        // system's numbering, which "interrupt-map-mask" usually ignores).
        out_irq->node = ppnode;
        out_irq->args_count = 1;
        out_irq->args[0] = pin;
        be32 laddr[3] = {cpu_to_be32((u32(pdev->bus->number) << 16) | (pdev->devfn << 8)), cpu_to_be32(0),
                         cpu_to_be32(0)};
        rc = of_irq_parse_raw(laddr, out_irq);
        if (!rc)
            return 0;
    }
err:
    if (rc == -ENOENT) {
        dev_warn(&fn->dev, "%s: no interrupt-map found, INTx interrupts not available\n", "of_irq_parse_pci");
        pr_warn_once("PCI: OF: %s: possibly some PCI slots don't have level triggered interrupts capability\n",
                     "of_irq_parse_pci");
    } else {
        dev_err(&fn->dev, "%s: failed with rc=%d\n", "of_irq_parse_pci", rc);
    }
    return rc;
}

}  // namespace

int of_irq_parse_and_map_pci(const pci_dev* dev, u8, u8)
{
    of_phandle_args oirq;
    if (of_irq_parse_pci(dev, &oirq))
        return 0;
    return int(irq_create_of_mapping(&oirq));
}

// ---- Host-bridge windows ------------------------------------------------------

namespace {

const char* range_type_name(u32 flags)
{
    switch (flags & IORESOURCE_TYPE_BITS) {
    case IORESOURCE_IO:
        return "IO";
    case IORESOURCE_MEM:
        return "MEM";
    default:
        return "err";
    }
}

int devm_of_pci_get_host_bridge_resources(device* dev, u8 busno, u8 bus_max, list_head* resources,
                                          list_head* ib_resources, resource_size_t* io_base)
{
    device_node* dev_node = dev->of_node;
    *io_base = resource_size_t(OF_BAD_ADDR);
    auto* bus_range = static_cast<resource*>(devm_kzalloc(dev, sizeof(resource), GFP_KERNEL));
    if (!bus_range)
        return -ENOMEM;
    dev_info(dev, "host bridge %pOF ranges:\n", dev_node);

    if (of_pci_parse_bus_range(dev_node, bus_range)) {
        bus_range->start = busno;
        bus_range->end = bus_max;
        bus_range->flags = IORESOURCE_BUS;
        dev_info(dev, "  No bus range found for %pOF, using %pR\n", dev_node, bus_range);
    } else if (bus_range->end > bus_range->start + bus_max) {
        bus_range->end = bus_range->start + bus_max;
    }
    pci_add_resource(resources, bus_range);

    of_pci_range_parser parser;
    of_pci_range range;
    if (of_pci_range_parser_init(&parser, dev_node))
        return 0;
    for_each_of_pci_range(&parser, &range) {
        dev_info(dev, "  %6s %#012llx..%#012llx -> %#012llx\n", range_type_name(range.flags),
                 (unsigned long long)range.cpu_address, (unsigned long long)(range.cpu_address + range.size - 1),
                 (unsigned long long)range.bus_address);
        // A range that does not translate, or of no size, is firmware's
        // noise.
        if (range.cpu_address == OF_BAD_ADDR || range.size == 0)
            continue;
        resource tmp_res;
        if (of_pci_range_to_resource(&range, dev_node, &tmp_res))
            continue;
        auto* res = static_cast<resource*>(devm_kmemdup(dev, &tmp_res, sizeof(tmp_res), GFP_KERNEL));
        if (!res) {
            pci_free_resource_list(resources);
            return -ENOMEM;
        }
        if (resource_type(res) == IORESOURCE_IO) {
            if (*io_base != resource_size_t(OF_BAD_ADDR))
                dev_warn(dev, "More than one I/O resource converted for %pOF. CPU base address for old range lost!\n",
                         dev_node);
            *io_base = resource_size_t(range.cpu_address);
        } else if (resource_type(res) == IORESOURCE_MEM) {
            res->flags &= ~IORESOURCE_MEM_64;
        }
        pci_add_resource_offset(resources, res, resource_size_t(res->start - range.bus_address));
    }

    if (!ib_resources || of_pci_dma_range_parser_init(&parser, dev_node))
        return 0;
    for_each_of_pci_range(&parser, &range) {
        if ((range.flags & IORESOURCE_TYPE_BITS) != IORESOURCE_MEM || range.cpu_address == OF_BAD_ADDR ||
            range.size == 0)
            continue;
        dev_info(dev, "  %6s %#012llx..%#012llx -> %#012llx\n", "IB MEM", (unsigned long long)range.cpu_address,
                 (unsigned long long)(range.cpu_address + range.size - 1), (unsigned long long)range.bus_address);
        resource tmp_res;
        if (of_pci_range_to_resource(&range, dev_node, &tmp_res))
            continue;
        auto* res = static_cast<resource*>(devm_kmemdup(dev, &tmp_res, sizeof(tmp_res), GFP_KERNEL));
        if (!res) {
            pci_free_resource_list(resources);
            return -ENOMEM;
        }
        pci_add_resource_offset(ib_resources, res, resource_size_t(res->start - range.bus_address));
    }
    return 0;
}

}  // namespace

int devm_of_pci_bridge_init(device* dev, pci_host_bridge* bridge)
{
    if (!dev->of_node)
        return 0;
    bridge->swizzle_irq = pci_common_swizzle;
    bridge->map_irq = of_irq_parse_and_map_pci;

    INIT_LIST_HEAD(&bridge->windows);
    INIT_LIST_HEAD(&bridge->dma_ranges);
    resource_size_t iobase;
    int err = devm_of_pci_get_host_bridge_resources(dev, 0, 0xff, &bridge->windows, &bridge->dma_ranges, &iobase);
    if (err)
        return err;
    err = devm_request_pci_bus_resources(dev, &bridge->windows);
    if (err)
        return err;

    bool res_valid = false;
    for (resource_entry& win : list_entries<&resource_entry::node>(&bridge->windows)) {
        resource* res = win.res;
        switch (resource_type(res)) {
        case IORESOURCE_IO:
            err = devm_pci_remap_iospace(dev, res, phys_addr_t(iobase));
            if (err) {
                dev_warn(dev, "error %d: failed to map resource %pR\n", err, res);
                list_del(&win.node);
                kfree(&win);
            }
            break;
        case IORESOURCE_MEM:
            res_valid |= !(res->flags & IORESOURCE_PREFETCH);
            break;
        }
    }
    if (!res_valid)
        dev_warn(dev, "non-prefetchable memory resource required\n");
    return 0;
}

EXPORT_SYMBOL(of_pci_get_devfn);
EXPORT_SYMBOL(of_pci_parse_bus_range);
EXPORT_SYMBOL(of_get_pci_domain_nr);
EXPORT_SYMBOL(of_pci_get_max_link_speed);
EXPORT_SYMBOL(of_pci_get_slot_power_limit);
EXPORT_SYMBOL(of_pci_check_probe_only);
EXPORT_SYMBOL(of_pci_find_child_device);
EXPORT_SYMBOL(of_irq_parse_and_map_pci);

}  // namespace orvek
