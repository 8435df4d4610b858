// Address translation of device-tree "reg" entries (and "dma-ranges") to CPU
// physical addresses, the resources built from them, and the parsers of a
// bridge's "ranges" and of a device's DMA ranges.
#pragma once

#include <orvek/compiler.h>
#include <orvek/dma_range_map.h>
#include <orvek/ioport.h>
#include <orvek/of.h>
#include <orvek/types.h>

namespace orvek {

// Every translator's answer when an address does not translate.
constexpr u64 OF_BAD_ADDR = ~0ull;

struct device;
struct of_bus;

// A cursor over a node's "ranges" or "dma-ranges".
struct of_pci_range_parser {
    device_node* node;
    const of_bus* bus;
    const be32* range;         // the next entry's first cell
    const be32* end;           // past the property
    int child_address_cells;   // the node's own "#address-cells"
    int size_cells;            // its own "#size-cells"
    int parent_address_cells;  // its parent's address cells
    bool dma;                  // the property is "dma-ranges"
};
using of_range_parser = of_pci_range_parser;

// One entry (merged with the contiguous entries after it).
struct of_pci_range {
    u64 bus_address;  // the child-side address, without flag cells
    u64 cpu_address;  // translated; OF_BAD_ADDR when that failed
    u64 size;
    u32 flags;  // resource flags of the entry's kind
};
using of_range = of_pci_range;

ORVEK_C_BEGIN
// The index-th "reg" entry's cells (or, with bar_no 0 or more on a PCI bus,
// the entry of that base-address register), its size and resource flags;
// null when there is none.
const void* __of_get_address(device_node* np, int index, int bar_no, u64* size, unsigned int* flags);
// A PCI function's address for BAR bar_no from "assigned-addresses", or null.
const void* of_get_pci_address(device_node* np, int bar_no, u64* size, unsigned int* flags);
// Entry index of "reg", untranslated: 0, or -EINVAL when there is none.
int of_property_read_reg(device_node* np, int idx, u64* addr, u64* size);

// The CPU physical address of the bus address `addr` of a child of np's
// parent, or OF_BAD_ADDR when it does not translate.
u64 of_translate_address(device_node* np, const void* addr);
// The same through the DMA parents' "dma-ranges".
u64 of_translate_dma_address(device_node* dev, const void* in_addr);
// A DMA region given as cells (address, then size) in the DMA parent's
// counts: the start and length stored; the cells after it, or null.
const be32* of_translate_dma_region(device_node* dev, const be32* prop, phys_addr_t* start, size_t* length);

// Resources of "reg" entries: 0, -EINVAL (no entry, or it does not
// translate) or -EOVERFLOW (it lies beyond 32 bits).
int of_address_to_resource(device_node* np, int index, resource* r);
int of_pci_address_to_resource(device_node* np, int bar, resource* r);
// Maps the index-th "reg" entry; the address or null.
void* of_iomap(device_node* np, int index);
// Claims the index-th entry under name (the entry's own name when null) and
// maps it: the address, or an error pointer (-EINVAL, -EBUSY, -ENOMEM).
void* of_io_request_and_map(device_node* np, int index, const char* name);
// Maps that entry as a managed mapping (see devm_ioremap_resource); stores
// its size when size is given.
void* devm_of_iomap(device* dev, device_node* node, int index, resource_size_t* size);

// Range parsing: 0, or -ENOENT when the node has no such property.
int of_pci_range_parser_init(of_pci_range_parser* parser, device_node* node);
int of_pci_dma_range_parser_init(of_pci_range_parser* parser, device_node* node);
// The next range, merged with the contiguous ranges after it; null at the
// end.
of_pci_range* of_pci_range_parser_one(of_pci_range_parser* parser, of_pci_range* range);
// 0, or an error with start and end set to all ones.
int of_pci_range_to_resource(of_pci_range* range, device_node* np, resource* res);
// The index-th merged entry of the node's "ranges": 0, the parser's error,
// or -ENOENT when there are fewer entries.
int of_range_to_resource(device_node* np, int index, resource* res);

// The node's DMA range table (ending with a zero-sized record), allocated
// for the caller: 0, -ENODEV (no translation), -EINVAL (none translates)
// or -ENOMEM.
int of_dma_get_range(device_node* np, const dma_range_map** map);
// Whether DMA of the node is coherent: the nearest "dma-coherent" or
// "dma-noncoherent" up its DMA parents decides; coherent without either.
bool of_dma_is_coherent(device_node* np);
ORVEK_C_END

inline const void* of_get_address(device_node* np, int index, u64* size, unsigned int* flags)
{
    return __of_get_address(np, index, -1, size, flags);
}

inline int of_range_parser_init(of_pci_range_parser* parser, device_node* node)
{
    return of_pci_range_parser_init(parser, node);
}

inline of_pci_range* of_range_parser_one(of_pci_range_parser* parser, of_pci_range* range)
{
    return of_pci_range_parser_one(parser, range);
}

}  // namespace orvek

#define for_each_of_pci_range(parser, range) \
    for (; ::orvek::of_pci_range_parser_one(parser, range);)
#define for_each_of_range for_each_of_pci_range
