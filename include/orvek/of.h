// Device-tree nodes and firmware-node handles.
//
// TODO(interim): the fields and calls the library reads ("%pOF", "%pfw");
// the device-tree core owns them and replaces this header and
// drivers/of/fwnode_interim.cpp. In this build every firmware node is a
// device-tree node.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

using phandle = u32;

struct property {
    const char* name;
    int length;
    const void* value;
    property* next;
};

struct fwnode_handle {
    fwnode_handle* secondary;
};

struct device_node {
    const char* name;
    orvek::phandle phandle;
    const char* full_name;  // last path component with its unit address
    fwnode_handle fwnode;
    property* properties;
    device_node* parent;
    unsigned long _flags;
};

// Bits of the node's flag word.
constexpr unsigned OF_DYNAMIC = 1;
constexpr unsigned OF_DETACHED = 2;
constexpr unsigned OF_POPULATED = 3;
constexpr unsigned OF_POPULATED_BUS = 4;

inline device_node* to_of_node(const fwnode_handle* fwnode)
{
    if (!fwnode)
        return nullptr;
    auto* p = reinterpret_cast<const char*>(fwnode) - __builtin_offsetof(device_node, fwnode);
    return reinterpret_cast<device_node*>(const_cast<char*>(p));
}
inline fwnode_handle* of_fwnode_handle(device_node* np) { return np ? &np->fwnode : nullptr; }

ORVEK_C_BEGIN
property* of_find_property(const device_node* np, const char* name, int* lenp);
const char* of_prop_next_string(property* prop, const char* cur);
unsigned int fwnode_count_parents(const fwnode_handle* fwnode);
fwnode_handle* fwnode_get_nth_parent(fwnode_handle* fwnode, unsigned int depth);
void fwnode_handle_put(fwnode_handle* fwnode);
const char* fwnode_get_name(const fwnode_handle* fwnode);
const char* fwnode_get_name_prefix(const fwnode_handle* fwnode);
ORVEK_C_END

}  // namespace orvek
