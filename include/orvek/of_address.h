// Translating device-tree "reg" entries into CPU physical ranges.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct device_node;
struct resource;

ORVEK_C_BEGIN
// The index-th "reg" entry of the node as a memory resource named after the
// node; 0 or -EINVAL.
int of_address_to_resource(device_node* node, int index, resource* r);
// Maps that entry as a managed mapping (see devm_ioremap_resource); stores
// its size when size is given.
void* devm_of_iomap(device* dev, device_node* node, int index, resource_size_t* size);
ORVEK_C_END

}  // namespace orvek
