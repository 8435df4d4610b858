// Translation of "reg" addresses through the "ranges" of every bus up to the
// root. Three bus kinds: PCI (three address cells, the first holding the
// space code), ISA (two cells, the first holding the I/O flag) and the default.
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr int MAX_ADDR_CELLS = 4;
constexpr u32 PCI_SPACE_MASK = 0x03000000;
constexpr u32 PCI_PREFETCH = 0x40000000;

enum class bus_kind { DEFAULT, PCI, ISA };

bus_kind bus_of(const device_node* bus)
{
    if (bus && (of_node_is_type(bus, "pci") || of_node_is_type(bus, "pciex")))
        return bus_kind::PCI;
    if (bus && of_node_name_eq(bus, "isa"))
        return bus_kind::ISA;
    return bus_kind::DEFAULT;
}

// The address and size cell counts that a bus gives its children.
void bus_cells(const device_node* bus, int* na, int* ns)
{
    switch (bus_of(bus)) {
    case bus_kind::PCI:
        *na = 3;
        *ns = 2;
        return;
    case bus_kind::ISA:
        *na = 2;
        *ns = 1;
        return;
    case bus_kind::DEFAULT:
        break;
    }
    u32 v;
    *na = bus && !of_property_read_u32(bus, "#address-cells", &v) ? int(v) : 2;
    *ns = bus && !of_property_read_u32(bus, "#size-cells", &v) ? int(v) : 1;
}

// The cells of a bus address that form its number (after any flag cell).
int number_start(bus_kind kind) { return kind == bus_kind::DEFAULT ? 0 : 1; }

u64 read_cells(const u32* cells, int n)
{
    u64 r = 0;
    for (int i = 0; i < n; ++i)
        r = (r << 32) | cells[i];
    return r;
}

void load_cells(u32* out, const void* be, int n)
{
    const u8* p = static_cast<const u8*>(be);
    for (int i = 0; i < n; ++i)
        out[i] = get_unaligned_be32(p + 4 * i);
}

unsigned int address_flags(bus_kind kind, const u32* cells)
{
    switch (kind) {
    case bus_kind::PCI: {
        unsigned int flags = 0;
        u32 space = cells[0] & PCI_SPACE_MASK;
        if (space == 0x01000000)
            flags |= IORESOURCE_IO;
        else if (space == 0x02000000 || space == 0x03000000)
            flags |= IORESOURCE_MEM;
        if (cells[0] & PCI_PREFETCH)
            flags |= IORESOURCE_PREFETCH;
        return flags;
    }
    case bus_kind::ISA:
        return cells[0] & 1 ? IORESOURCE_IO : IORESOURCE_MEM;
    case bus_kind::DEFAULT:
        break;
    }
    return IORESOURCE_MEM;
}

// Looks the address up in the bus's "ranges": the offset into the matching
// entry, or OF_BAD_ADDR.
u64 map_range(bus_kind kind, const u32* addr, const u32* range, int na, int ns, int pna)
{
    if (kind == bus_kind::PCI && ((addr[0] ^ range[0]) & PCI_SPACE_MASK))
        return OF_BAD_ADDR;
    if (kind == bus_kind::ISA && ((addr[0] ^ range[0]) & 1))
        return OF_BAD_ADDR;
    int start = number_start(kind);
    u64 cp = read_cells(range + start, na - start);
    u64 s = read_cells(range + na + pna, ns);
    u64 da = read_cells(addr + start, na - start);
    if (da < cp || da - cp >= s)
        return OF_BAD_ADDR;
    return da - cp;
}

// Adds the offset to the number part of an address of the given bus kind.
void add_offset(bus_kind kind, u32* addr, int na, u64 offset)
{
    int start = number_start(kind);
    int n = na - start;
    u64 a = read_cells(addr + start, n) + offset;
    for (int i = na - 1; i >= start; --i, a >>= 32)
        addr[i] = u32(a);
}

}  // namespace

u64 of_translate_address(device_node* np, const void* in_addr)
{
    if (!np || !in_addr)
        return OF_BAD_ADDR;
    device_node* parent = np->parent;
    if (!parent)
        return OF_BAD_ADDR;
    bus_kind kind = bus_of(parent);
    int na, ns;
    bus_cells(parent, &na, &ns);
    if (na < 1 || na > MAX_ADDR_CELLS || ns < 0 || ns > 2)
        return OF_BAD_ADDR;
    u32 addr[MAX_ADDR_CELLS] = {};
    load_cells(addr, in_addr, na);

    for (device_node* dev = parent;; dev = parent) {
        parent = dev->parent;
        if (!parent)
            return read_cells(addr + number_start(kind), na - number_start(kind));
        bus_kind pkind = bus_of(parent);
        int pna, pns;
        bus_cells(parent, &pna, &pns);
        if (pna < 1 || pna > MAX_ADDR_CELLS || pns < 0 || pns > 2)
            return OF_BAD_ADDR;

        int rlen = 0;
        const void* ranges = of_get_property(dev, "ranges", &rlen);
        u32 next[MAX_ADDR_CELLS] = {};
        u64 offset;
        if (!ranges)
            return OF_BAD_ADDR;  // the bus does not map its children
        if (rlen == 0) {
            // An empty "ranges": the addresses are the same on both sides.
            offset = read_cells(addr + number_start(kind), na - number_start(kind));
        } else {
            int entry = na + pna + ns;
            int count = rlen / (4 * entry);
            offset = OF_BAD_ADDR;
            for (int i = 0; i < count && offset == OF_BAD_ADDR; ++i) {
                u32 range[3 * MAX_ADDR_CELLS];
                load_cells(range, static_cast<const u8*>(ranges) + 4 * entry * i, entry);
                offset = map_range(kind, addr, range, na, ns, pna);
                if (offset != OF_BAD_ADDR)
                    memcpy(next, range + na, sizeof(u32) * size_t(pna));
            }
            if (offset == OF_BAD_ADDR)
                return OF_BAD_ADDR;
        }
        add_offset(pkind, next, pna, offset);
        memcpy(addr, next, sizeof addr);
        kind = pkind;
        na = pna;
        ns = pns;
    }
}

const void* __of_get_address(device_node* np, int index, int bar_no, u64* size, unsigned int* flags)
{
    if (!np)
        return nullptr;
    bus_kind kind = bus_of(np->parent);
    int na, ns;
    bus_cells(np->parent, &na, &ns);
    if (na < 1 || na > MAX_ADDR_CELLS || ns < 0 || ns > 2)
        return nullptr;
    int len = 0;
    const u8* prop = static_cast<const u8*>(
        of_get_property(np, kind == bus_kind::PCI ? "assigned-addresses" : "reg", &len));
    if (!prop)
        return nullptr;
    int entry = na + ns;
    int count = len / (4 * entry);
    for (int i = 0; i < count; ++i) {
        const u8* e = prop + 4 * entry * i;
        u32 cells[2 * MAX_ADDR_CELLS];
        load_cells(cells, e, entry);
        // A PCI BAR is named by the register field of its address (0x10 + 4 n).
        bool hit = bar_no >= 0 ? kind == bus_kind::PCI && (cells[0] & 0xff) == u32(0x10 + 4 * bar_no)
                               : i == index;
        if (!hit)
            continue;
        if (size)
            *size = read_cells(cells + na, ns);
        if (flags)
            *flags = address_flags(kind, cells);
        return e;
    }
    return nullptr;
}

const void* of_get_pci_address(device_node* np, int bar_no, u64* size, unsigned int* flags)
{
    return __of_get_address(np, -1, bar_no, size, flags);
}

int of_address_to_resource(device_node* np, int index, resource* r)
{
    u64 size = 0;
    unsigned int flags = 0;
    const void* addrp = of_get_address(np, index, &size, &flags);
    if (!addrp)
        return -EINVAL;
    u64 taddr = of_translate_address(np, addrp);
    // TODO(interim): I/O-space addresses are turned into port numbers once the
    // PCI host bridges register their I/O windows.
    if (taddr == OF_BAD_ADDR || taddr + size - 1 > 0xffffffffull || size == 0)
        return -EINVAL;
    memset(r, 0, sizeof *r);
    r->start = resource_size_t(taddr);
    r->end = resource_size_t(taddr + size - 1);
    r->flags = flags;
    r->name = np->node_name;
    return 0;
}

}  // namespace orvek
