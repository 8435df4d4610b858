// Address translation of device-tree "reg" entries to CPU physical addresses.
#pragma once

#include <orvek/compiler.h>
#include <orvek/ioport.h>
#include <orvek/of.h>
#include <orvek/types.h>

namespace orvek {

constexpr u64 OF_BAD_ADDR = ~0ull;

struct device;

ORVEK_C_BEGIN
// The index-th "reg" entry's cells (size and resource flags out), or null.
const void* __of_get_address(device_node* np, int index, int bar_no, u64* size, unsigned int* flags);
// A PCI function's address for BAR bar_no from "assigned-addresses", or null.
const void* of_get_pci_address(device_node* np, int bar_no, u64* size, unsigned int* flags);
// The CPU physical address of the bus address `addr` of a child of np's
// parent, or OF_BAD_ADDR when it does not translate.
u64 of_translate_address(device_node* np, const void* addr);
int of_address_to_resource(device_node* np, int index, resource* r);
// Maps the index-th "reg" entry; the address or null.
void* of_iomap(device_node* np, int index);
// Maps that entry as a managed mapping (see devm_ioremap_resource); stores
// its size when size is given.
void* devm_of_iomap(device* dev, device_node* node, int index, resource_size_t* size);
ORVEK_C_END

inline const void* of_get_address(device_node* np, int index, u64* size, unsigned int* flags)
{
    return __of_get_address(np, index, -1, size, flags);
}

}  // namespace orvek
