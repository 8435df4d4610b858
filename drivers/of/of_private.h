// Helpers shared by the device-tree code and its tests only.
#pragma once

#include <orvek/of.h>

namespace orvek {

// TODO(interim): calls fn(name) for every property of the node, in the
// order of the tree, reading the flattened tree in place for nodes built
// over it; the live tree's property lists replace this.
void of_for_each_property_name(const device_node* np, void (*fn)(const device_node* np, const char* name, void* data),
                               void* data);

// The most steps a walk that follows phandles from np may take: the number
// of nodes it could reach. A walk that takes more is in a cycle.
unsigned int of_walk_limit(const device_node* np);

// The node that holds the DMA translation for np's addresses: the target of
// its "dma-mem" interconnect when it has one, else its tree parent.
device_node* __of_get_dma_parent(const device_node* np);

}  // namespace orvek
