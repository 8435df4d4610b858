// Translation of bus addresses through the "ranges" (or "dma-ranges") of
// every bus up to the root, with bus-specific rules for PCI, ISA and buses
// whose first address cell carries flags; the resources, mappings and range
// parsers built on it.
#define pr_fmt(fmt) "OF: " fmt

#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/io.h>
#include <orvek/kernel.h>
#include <orvek/logic_pio.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/pci.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "of_private.h"

namespace orvek {

// One kind of bus: how its children's addresses are counted, matched
// against a range entry, offset and flagged.
struct of_bus {
    const char* name;
    const char* addresses;
    bool (*match)(device_node* parent);
    void (*count_cells)(device_node* child, int* addrc, int* sizec);
    u64 (*map)(be32* addr, const be32* range, int na, int ns, int pna);
    void (*translate)(be32* addr, u64 offset, int na);
    int flag_cells;
    unsigned int (*get_flags)(const be32* addr);
};

namespace {

constexpr int OF_MAX_ADDR_CELLS = 4;

bool of_check_addr_count(int na) { return na > 0 && na <= OF_MAX_ADDR_CELLS; }
bool of_check_counts(int na, int ns) { return of_check_addr_count(na) && ns > 0; }

u32 cell(const be32* p) { return be32_to_cpu(*p); }

// --- Default bus ---------------------------------------------------------

void of_bus_default_count_cells(device_node* dev, int* addrc, int* sizec)
{
    if (addrc)
        *addrc = of_n_addr_cells(dev);
    if (sizec)
        *sizec = of_n_size_cells(dev);
}

// The offset of da into the range [cp, cp + s), or OF_BAD_ADDR.
u64 offset_in(u64 cp, u64 s, u64 da)
{
    if (da < cp || da - cp >= s)
        return OF_BAD_ADDR;
    return da - cp;
}

u64 of_bus_default_map(be32* addr, const be32* range, int na, int ns, int pna)
{
    u64 cp = of_read_number(range, na);
    u64 s = of_read_number(range + na + pna, ns);
    u64 da = of_read_number(addr, na);
    return offset_in(cp, s, da);
}

void of_bus_default_translate(be32* addr, u64 offset, int na)
{
    u64 a = of_read_number(addr, na) + offset;
    memset(addr, 0, size_t(na) * 4);
    addr[na - 1] = cpu_to_be32(u32(a));
    if (na > 1)
        addr[na - 2] = cpu_to_be32(u32(a >> 32));
}

unsigned int of_bus_default_get_flags(const be32*) { return IORESOURCE_MEM; }

// --- Buses whose first address cell holds flags ----------------------------

// The number part of an address whose first cell holds flags.
u64 flagged_map(be32* addr, const be32* range, int na, int ns, int pna)
{
    u64 cp = of_read_number(range + 1, na - 1);
    u64 s = of_read_number(range + na + pna, ns);
    u64 da = of_read_number(addr + 1, na - 1);
    return offset_in(cp, s, da);
}

void of_bus_default_flags_translate(be32* addr, u64 offset, int na) { of_bus_default_translate(addr + 1, offset, na - 1); }

bool of_bus_default_flags_match(device_node* np) { return of_bus_n_addr_cells(np) == 3; }

u64 of_bus_default_flags_map(be32* addr, const be32* range, int na, int ns, int pna)
{
    if (cell(addr) != cell(range))
        return OF_BAD_ADDR;
    return flagged_map(addr, range, na, ns, pna);
}

unsigned int of_bus_default_flags_get_flags(const be32* addr) { return cell(addr); }

// --- PCI -------------------------------------------------------------------

unsigned int of_bus_pci_get_flags(const be32* addr)
{
    unsigned int flags = 0;
    u32 w = cell(addr);
    switch ((w >> 24) & 0x03) {
    case 0x01:
        flags |= IORESOURCE_IO;
        break;
    case 0x02:
        flags |= IORESOURCE_MEM;
        break;
    case 0x03:
        flags |= IORESOURCE_MEM | IORESOURCE_MEM_64;
        break;
    }
    if (w & 0x40000000)
        flags |= IORESOURCE_PREFETCH;
    return flags;
}

bool of_bus_pci_match(device_node* np)
{
    // Hosts name their bus in "device_type"; a node named "pcie" without one
    // is taken for a PCI bus too.
    if (of_node_is_type(np, "pci") || of_node_is_type(np, "pciex") || of_node_is_type(np, "vci") ||
        of_node_is_type(np, "ht"))
        return true;
    if (of_node_name_eq(np, "pcie")) {
        pr_warn_once("%pOF: Missing device_type\n", np);
        return true;
    }
    return false;
}

void of_bus_pci_count_cells(device_node*, int* addrc, int* sizec)
{
    if (addrc)
        *addrc = 3;
    if (sizec)
        *sizec = 2;
}

u64 of_bus_pci_map(be32* addr, const be32* range, int na, int ns, int pna)
{
    // I/O and memory never match each other; 32- and 64-bit memory do.
    constexpr unsigned int kind = IORESOURCE_IO | IORESOURCE_MEM;
    if ((of_bus_pci_get_flags(addr) & kind) != (of_bus_pci_get_flags(range) & kind))
        return OF_BAD_ADDR;
    return flagged_map(addr, range, na, ns, pna);
}

// --- ISA -------------------------------------------------------------------

bool of_bus_isa_match(device_node* np) { return of_node_name_eq(np, "isa"); }

void of_bus_isa_count_cells(device_node*, int* addrc, int* sizec)
{
    if (addrc)
        *addrc = 2;
    if (sizec)
        *sizec = 1;
}

u64 of_bus_isa_map(be32* addr, const be32* range, int na, int ns, int pna)
{
    if ((cell(addr) ^ cell(range)) & 1)
        return OF_BAD_ADDR;
    return flagged_map(addr, range, na, ns, pna);
}

unsigned int of_bus_isa_get_flags(const be32* addr)
{
    return cell(addr) & 1 ? IORESOURCE_IO : IORESOURCE_MEM;
}

// Searched in order; the last row takes every bus.
constexpr of_bus of_busses[] = {
    {
        .name = "pci",
        .addresses = "assigned-addresses",
        .match = of_bus_pci_match,
        .count_cells = of_bus_pci_count_cells,
        .map = of_bus_pci_map,
        .translate = of_bus_default_flags_translate,
        .flag_cells = 1,
        .get_flags = of_bus_pci_get_flags,
    },
    {
        .name = "isa",
        .addresses = "reg",
        .match = of_bus_isa_match,
        .count_cells = of_bus_isa_count_cells,
        .map = of_bus_isa_map,
        .translate = of_bus_default_flags_translate,
        .flag_cells = 1,
        .get_flags = of_bus_isa_get_flags,
    },
    {
        .name = "default-flags",
        .addresses = "reg",
        .match = of_bus_default_flags_match,
        .count_cells = of_bus_default_count_cells,
        .map = of_bus_default_flags_map,
        .translate = of_bus_default_flags_translate,
        .flag_cells = 1,
        .get_flags = of_bus_default_flags_get_flags,
    },
    {
        .name = "default",
        .addresses = "reg",
        .match = nullptr,
        .count_cells = of_bus_default_count_cells,
        .map = of_bus_default_map,
        .translate = of_bus_default_translate,
        .flag_cells = 0,
        .get_flags = of_bus_default_get_flags,
    },
};

const of_bus* of_match_bus(device_node* np)
{
    for (const of_bus& bus : of_busses) {
        if (!bus.match || bus.match(np))
            return &bus;
    }
    return &of_busses[ARRAY_SIZE(of_busses) - 1];
}

bool of_empty_ranges_quirk(device_node* np)
{
    // Some firmware leaves "ranges" out where it means an identity mapping.
    if (of_device_is_compatible(np, "1682m-sdc"))
        return true;
    static int quirk_state = -1;
    if (quirk_state < 0)
        quirk_state = of_machine_is_compatible("Power Macintosh") || of_machine_is_compatible("MacRISC");
    return quirk_state;
}

// One level up: addr (na cells, child side of `parent`) becomes an address
// of pna cells on parent's own parent bus. False when it does not
// translate.
bool of_translate_one(device_node* parent, const of_bus* bus, const of_bus* pbus, be32* addr, int na, int ns,
                      int pna, const char* rprop)
{
    int rlen = 0;
    const auto* ranges = static_cast<const be32*>(of_get_property(parent, rprop, &rlen));
    u64 offset = OF_BAD_ADDR;
    if (!ranges && !of_empty_ranges_quirk(parent) && strcmp(rprop, "dma-ranges"))
        return false;
    if (!ranges || rlen <= 0) {
        // Identity: the address carries over, keeping the parent bus's
        // flag cells.
        offset = of_read_number(addr, na);
        memset(addr + pbus->flag_cells, 0, size_t(pna - pbus->flag_cells) * 4);
    } else {
        size_t rone = size_t(na + pna + ns);
        size_t left = size_t(rlen) / 4;
        for (; left >= rone; left -= rone, ranges += rone) {
            offset = bus->map(addr, ranges, na, ns, pna);
            if (offset != OF_BAD_ADDR)
                break;
        }
        if (offset == OF_BAD_ADDR)
            return false;
        memcpy(addr, ranges + na, size_t(pna) * 4);
    }
    pbus->translate(addr, offset, pna);
    return true;
}

using get_parent_fn = device_node* (*)(const device_node*);

device_node* tree_parent(const device_node* np) { return of_get_parent(np); }

// Walks from dev up to the root. A walk that reaches a host whose I/O is
// reached through host operations stops there: the host is stored in *host
// and the result is the address on that host's bus.
u64 __of_translate_address(device_node* dev, get_parent_fn get_parent, const be32* in_addr, const char* rprop,
                           device_node** host)
{
    *host = nullptr;
    device_node* parent = get_parent(dev);
    if (!parent)
        return OF_BAD_ADDR;
    const of_bus* bus = of_match_bus(parent);
    int na, ns;
    bus->count_cells(dev, &na, &ns);
    if (!of_check_counts(na, ns))
        return OF_BAD_ADDR;
    be32 addr[OF_MAX_ADDR_CELLS];
    memcpy(addr, in_addr, size_t(na) * 4);

    // DMA parents follow phandles, which a tree can arrange in a cycle.
    unsigned int steps = of_tree_nodes;
    for (;;) {
        dev = parent;
        parent = get_parent(dev);
        if (!parent)
            return of_read_number(addr, na);
        if (!steps--)
            return OF_BAD_ADDR;

        const logic_pio_range* iorange = find_io_range_by_fwnode(of_fwnode_handle(dev));
        if (iorange && iorange->flags != LOGIC_PIO_CPU_MMIO) {
            *host = dev;
            return of_read_number(addr + 1, na - 1);
        }

        const of_bus* pbus = of_match_bus(parent);
        int pna, pns;
        pbus->count_cells(dev, &pna, &pns);
        if (!of_check_counts(pna, pns)) {
            pr_err("Bad cell count for %pOF\n", dev);
            return OF_BAD_ADDR;
        }
        if (!of_translate_one(dev, bus, pbus, addr, na, ns, pna, rprop))
            return OF_BAD_ADDR;
        na = pna;
        ns = pns;
        bus = pbus;
    }
}

}  // namespace

device_node* __of_get_dma_parent(const device_node* np)
{
    int index = of_property_match_string(np, "interconnect-names", "dma-mem");
    if (index < 0)
        return of_get_parent(np);
    of_phandle_args args;
    if (__of_parse_phandle_with_args(np, "interconnects", "#interconnect-cells", 0, index, &args) < 0)
        return of_get_parent(np);
    return args.node;
}

u64 of_translate_address(device_node* dev, const void* in_addr)
{
    if (!dev || !in_addr)
        return OF_BAD_ADDR;
    device_node* host;
    u64 ret = __of_translate_address(dev, tree_parent, static_cast<const be32*>(in_addr), "ranges", &host);
    return host ? OF_BAD_ADDR : ret;
}

u64 of_translate_dma_address(device_node* dev, const void* in_addr)
{
    if (!dev || !in_addr)
        return OF_BAD_ADDR;
    device_node* host;
    return __of_translate_address(dev, __of_get_dma_parent, static_cast<const be32*>(in_addr), "dma-ranges", &host);
}

const be32* of_translate_dma_region(device_node* dev, const be32* prop, phys_addr_t* start, size_t* length)
{
    device_node* parent = __of_get_dma_parent(dev);
    if (!parent)
        return nullptr;
    int na = of_bus_n_addr_cells(parent);
    int ns = of_bus_n_size_cells(parent);
    u64 address = of_translate_dma_address(dev, prop);
    if (address == OF_BAD_ADDR)
        return nullptr;
    u64 size = of_read_number(prop + na, ns);
    if (start)
        *start = phys_addr_t(address);
    if (length)
        *length = size_t(size);
    return prop + na + ns;
}

namespace {

// The entry of dev's address property named by index (or by its base-address
// register), with the number of address cells its entries have in *na.
const be32* get_address_entry(device_node* dev, int index, int bar_no, u64* size, unsigned int* flags, int* nap)
{
    device_node* parent = of_get_parent(dev);
    if (!parent)
        return nullptr;
    const of_bus* bus = of_match_bus(parent);
    if (strcmp(bus->name, "pci") && bar_no >= 0)
        return nullptr;
    int na, ns;
    bus->count_cells(dev, &na, &ns);
    // A negative size count would make entries of no length.
    if (!of_check_addr_count(na) || ns < 0)
        return nullptr;
    int psize = 0;
    const auto* prop = static_cast<const be32*>(of_get_property(dev, bus->addresses, &psize));
    if (!prop || psize < 0)
        return nullptr;
    size_t left = size_t(psize) / 4;
    size_t onesize = size_t(na) + size_t(ns);
    for (int i = 0; left >= onesize; left -= onesize, prop += onesize, i++) {
        // A base-address register is named by its configuration-space
        // offset in the low byte of the first cell.
        bool hit = bar_no < 0 ? i == index : (cell(prop) & 0xff) == 0x10 + 4 * u32(bar_no);
        if (hit) {
            if (size)
                *size = of_read_number(prop + na, ns);
            if (flags)
                *flags = bus->get_flags(prop);
            *nap = na;
            return prop;
        }
    }
    return nullptr;
}

}  // namespace

const void* __of_get_address(device_node* dev, int index, int bar_no, u64* size, unsigned int* flags)
{
    int na;
    return get_address_entry(dev, index, bar_no, size, flags, &na);
}

const void* of_get_pci_address(device_node* np, int bar_no, u64* size, unsigned int* flags)
{
    return __of_get_address(np, -1, bar_no, size, flags);
}

int of_property_read_reg(device_node* np, int idx, u64* addr, u64* size)
{
    // The address has the cells of the entry found, which the parent bus
    // decides: the node's own "#address-cells" view can be wider than the
    // entry and would read past the property.
    int na;
    const be32* prop = get_address_entry(np, idx, -1, size, nullptr, &na);
    if (!prop)
        return -EINVAL;
    *addr = of_read_number(prop, na);
    return 0;
}

namespace {

// The port number of an I/O address, or OF_BAD_ADDR.
u64 of_translate_ioport(device_node* dev, const void* in_addr, u64 size)
{
    device_node* host;
    u64 taddr = __of_translate_address(dev, tree_parent, static_cast<const be32*>(in_addr), "ranges", &host);
    if (taddr == OF_BAD_ADDR)
        return OF_BAD_ADDR;
    unsigned long port;
    if (host) {
        port = logic_pio_trans_hwaddr(of_fwnode_handle(host), resource_size_t(taddr), resource_size_t(size));
    } else {
        if (taddr > 0xffffffffull)
            return OF_BAD_ADDR;
        port = pci_address_to_pio(phys_addr_t(taddr));
    }
    return port == ~0ul ? OF_BAD_ADDR : port;
}

int __of_address_to_resource(device_node* dev, int index, int bar_no, resource* r)
{
    u64 size = 0;
    unsigned int flags = 0;
    const void* addrp = __of_get_address(dev, index, bar_no, &size, &flags);
    if (!addrp)
        return -EINVAL;
    const char* name = nullptr;
    if (index >= 0)
        of_property_read_string_index(dev, "reg-names", index, &name);
    u64 taddr;
    if (flags & IORESOURCE_MEM)
        taddr = of_translate_address(dev, addrp);
    else if (flags & IORESOURCE_IO)
        taddr = of_translate_ioport(dev, addrp, size);
    else
        return -EINVAL;
    if (taddr == OF_BAD_ADDR)
        return -EINVAL;
    memset(r, 0, sizeof *r);
    constexpr u64 resource_max = resource_size_t(~resource_size_t(0));
    if (taddr > resource_max)
        return -EOVERFLOW;
    // The end is taddr + size - 1, computed without wrapping.
    if (size == 0 ? taddr == 0 : size - 1 > resource_max - taddr)
        return -EOVERFLOW;
    r->start = resource_size_t(taddr);
    r->end = resource_size_t(taddr + size - 1);
    r->flags = flags;
    r->name = name ? name : of_node_full_basename(dev);
    return 0;
}

}  // namespace

int of_address_to_resource(device_node* dev, int index, resource* r)
{
    return __of_address_to_resource(dev, index, -1, r);
}

int of_pci_address_to_resource(device_node* dev, int bar, resource* r)
{
    return __of_address_to_resource(dev, -1, bar, r);
}

void* of_iomap(device_node* np, int index)
{
    resource res;
    if (of_address_to_resource(np, index, &res))
        return nullptr;
    return ioremap(res.start, resource_size(&res));
}

void* of_io_request_and_map(device_node* np, int index, const char* name)
{
    resource res;
    if (of_address_to_resource(np, index, &res))
        return ERR_PTR<void>(-EINVAL);
    if (!name)
        name = res.name;
    if (!__request_region(&iomem_resource, res.start, resource_size(&res), name, 0))
        return ERR_PTR<void>(-EBUSY);
    void* mem = ioremap(res.start, resource_size(&res));
    if (!mem) {
        __release_region(&iomem_resource, res.start, resource_size(&res));
        return ERR_PTR<void>(-ENOMEM);
    }
    return mem;
}

// --- Range parsing -----------------------------------------------------------

namespace {

int parser_init(of_pci_range_parser* parser, device_node* node, const char* name)
{
    int rlen = 0;
    *parser = {};
    parser->node = node;
    parser->child_address_cells = of_bus_n_addr_cells(node);
    parser->size_cells = of_bus_n_size_cells(node);
    parser->parent_address_cells = of_n_addr_cells(node);
    parser->bus = of_match_bus(node);
    parser->dma = !strcmp(name, "dma-ranges");
    parser->range = static_cast<const be32*>(of_get_property(node, name, &rlen));
    if (!parser->range)
        return -ENOENT;
    parser->end = parser->range + (rlen > 0 ? rlen / 4 : 0);
    return 0;
}

// The values of the entry at p.
void read_range(const of_pci_range_parser* parser, const be32* p, of_pci_range* out)
{
    int na = parser->child_address_cells;
    int ns = parser->size_cells;
    int pna = parser->parent_address_cells;
    int f = parser->bus->flag_cells;
    out->flags = parser->bus->get_flags(p);
    out->bus_address = of_read_number(p + f, na - f);
    out->cpu_address = parser->dma ? of_translate_dma_address(parser->node, p + na)
                                   : of_translate_address(parser->node, p + na);
    out->size = of_read_number(p + pna + na, ns);
}

}  // namespace

int of_pci_range_parser_init(of_pci_range_parser* parser, device_node* node)
{
    return parser_init(parser, node, "ranges");
}

int of_pci_dma_range_parser_init(of_pci_range_parser* parser, device_node* node)
{
    return parser_init(parser, node, "dma-ranges");
}

of_pci_range* of_pci_range_parser_one(of_pci_range_parser* parser, of_pci_range* range)
{
    if (!range || !parser->range)
        return nullptr;
    int na = parser->child_address_cells;
    int ns = parser->size_cells;
    int pna = parser->parent_address_cells;
    // Cell counts that make no whole entry end the walk.
    if (na < parser->bus->flag_cells || na > OF_MAX_ADDR_CELLS || pna < 1 || pna > OF_MAX_ADDR_CELLS || ns < 0)
        return nullptr;
    size_t np = size_t(na + pna + ns);
    if (np == 0 || parser->range > parser->end || size_t(parser->end - parser->range) < np)
        return nullptr;
    read_range(parser, parser->range, range);
    parser->range += np;

    // Entries of the same kind that continue this one on both sides are
    // returned as one range.
    while (size_t(parser->end - parser->range) >= np) {
        of_pci_range next;
        read_range(parser, parser->range, &next);
        if (next.flags != range->flags || next.bus_address != range->bus_address + range->size ||
            next.cpu_address != range->cpu_address + range->size)
            break;
        range->size += next.size;
        parser->range += np;
    }
    return range;
}

int of_pci_range_to_resource(of_pci_range* range, device_node* np, resource* res)
{
    res->flags = range->flags;
    res->parent = res->child = res->sibling = nullptr;
    res->name = of_node_full_basename(np);
    u64 start = range->cpu_address;
    // An I/O range is registered for port I/O, and the resource holds its
    // port numbers.
    if (range->flags & IORESOURCE_IO) {
        if (start == OF_BAD_ADDR || start > 0xffffffffull) {
            res->start = res->end = resource_size_t(~resource_size_t(0));
            return -EINVAL;
        }
        int err = pci_register_io_range(of_fwnode_handle(np), phys_addr_t(start), resource_size_t(range->size));
        if (err) {
            res->start = res->end = resource_size_t(~resource_size_t(0));
            return err;
        }
        unsigned long port = pci_address_to_pio(phys_addr_t(start));
        if (port == ~0ul) {
            res->start = res->end = resource_size_t(~resource_size_t(0));
            return -EINVAL;
        }
        start = port;
    }
    // The end must fit the resource as well as the start.
    if (start == OF_BAD_ADDR || start > 0xffffffffull || (range->size && range->size - 1 > 0xffffffffull - start)) {
        res->start = resource_size_t(~resource_size_t(0));
        res->end = resource_size_t(~resource_size_t(0));
        return -EINVAL;
    }
    res->start = resource_size_t(start);
    res->end = resource_size_t(start + range->size - 1);
    return 0;
}

int of_range_to_resource(device_node* np, int index, resource* res)
{
    of_range_parser parser;
    int ret = of_range_parser_init(&parser, np);
    if (ret)
        return ret;
    of_range range;
    int i = 0;
    for_each_of_range(&parser, &range) {
        if (i++ == index)
            return of_pci_range_to_resource(&range, np, res);
    }
    return -ENOENT;
}

// --- DMA -------------------------------------------------------------------

int of_dma_get_range(device_node* np, const dma_range_map** map)
{
    // The node that holds the translation: the first with a non-empty
    // "dma-ranges" from np up through its DMA parents. An empty one means
    // the next level decides; a level without one ends the search, except
    // for np itself.
    device_node* node = np;
    bool found = false;
    unsigned int steps = of_tree_nodes;
    while (node && steps--) {
        int len = 0;
        if (of_get_property(node, "dma-ranges", &len)) {
            if (len > 0) {
                found = true;
                break;
            }
        } else if (node != np) {
            break;
        }
        node = __of_get_dma_parent(node);
    }
    if (!found)
        return -ENODEV;

    of_range_parser parser;
    of_range range;
    of_pci_dma_range_parser_init(&parser, node);
    size_t num_ranges = 0;
    for_each_of_range(&parser, &range) {
        if (range.cpu_address == OF_BAD_ADDR) {
            pr_err("translation of DMA address(%llx) to CPU address failed node(%pOF)\n", range.bus_address, node);
            continue;
        }
        num_ranges++;
    }
    if (!num_ranges)
        return -EINVAL;

    auto* r = static_cast<dma_range_map*>(kcalloc(num_ranges + 1, sizeof(dma_range_map), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    *map = r;
    of_pci_dma_range_parser_init(&parser, node);
    for_each_of_range(&parser, &range) {
        if (range.cpu_address == OF_BAD_ADDR)
            continue;
        r->cpu_start = phys_addr_t(range.cpu_address);
        r->dma_start = dma_addr_t(range.bus_address);
        r->size = range.size;
        r->offset = range.cpu_address - range.bus_address;
        r++;
    }
    return 0;
}

bool of_dma_is_coherent(device_node* np)
{
    unsigned int steps = of_tree_nodes;
    for (device_node* node = np; node && steps--; node = __of_get_dma_parent(node)) {
        if (of_property_present(node, "dma-coherent"))
            return true;
        if (of_property_present(node, "dma-noncoherent"))
            return false;
    }
    return true;
}

}  // namespace orvek
