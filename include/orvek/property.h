// Firmware-node properties: one interface over device-tree nodes and other
// node kinds. Each call dispatches through the handle's operations table,
// consults the handle's secondary where stated, and turns a missing
// operation into a fixed answer. device_ calls are their fwnode_ twins on
// the device's handle. A handle is valid when it is neither null nor an
// error pointer; an invalid one is never dereferenced.
#pragma once

#include <orvek/compiler.h>
#include <orvek/fwnode.h>
#include <orvek/types.h>

namespace orvek {

struct device;

// Endpoint look-up flags.
constexpr unsigned long FWNODE_GRAPH_NEXT_ID = 1;           // the closest higher id will do
constexpr unsigned long FWNODE_GRAPH_INCLUDE_DISABLED = 2;  // count endpoints of disabled devices too

// A connection match callback: a match for the node, or null.
using devcon_match = void* (*)(const fwnode_handle* fwnode, const char* id, void* data);

// The PHY interface mode names, indexed by mode number.
constexpr int PHY_INTERFACE_MODE_MAX = 33;

ORVEK_C_BEGIN
extern const char* const phy_mode_names[PHY_INTERFACE_MODE_MAX];

// The device's firmware node: its device-tree node's handle, else its own.
fwnode_handle* __dev_fwnode(device* dev);
const fwnode_handle* __dev_fwnode_const(const device* dev);

bool fwnode_property_present(const fwnode_handle* fwnode, const char* propname);
bool device_property_present(const device* dev, const char* propname);
// With val null, the number of elements; otherwise exactly nval elements
// and 0. -EINVAL for an invalid handle, -ENXIO when the kind cannot read.
int fwnode_property_read_int_array(const fwnode_handle* fwnode, const char* propname, unsigned int elem_size,
                                   void* val, size_t nval);
int fwnode_property_read_u8_array(const fwnode_handle* fwnode, const char* propname, u8* val, size_t nval);
int fwnode_property_read_u16_array(const fwnode_handle* fwnode, const char* propname, u16* val, size_t nval);
int fwnode_property_read_u32_array(const fwnode_handle* fwnode, const char* propname, u32* val, size_t nval);
int fwnode_property_read_u64_array(const fwnode_handle* fwnode, const char* propname, u64* val, size_t nval);
int device_property_read_u8_array(const device* dev, const char* propname, u8* val, size_t nval);
int device_property_read_u16_array(const device* dev, const char* propname, u16* val, size_t nval);
int device_property_read_u32_array(const device* dev, const char* propname, u32* val, size_t nval);
int device_property_read_u64_array(const device* dev, const char* propname, u64* val, size_t nval);
// With val null, the number of strings; otherwise how many were stored.
int fwnode_property_read_string_array(const fwnode_handle* fwnode, const char* propname, const char** val,
                                      size_t nval);
int device_property_read_string_array(const device* dev, const char* propname, const char** val, size_t nval);
int fwnode_property_read_string(const fwnode_handle* fwnode, const char* propname, const char** val);
int device_property_read_string(const device* dev, const char* propname, const char** val);
// The index of the first string equal to string; -ENODATA when none is.
int fwnode_property_match_string(const fwnode_handle* fwnode, const char* propname, const char* string);
int device_property_match_string(const device* dev, const char* propname, const char* string);

// The index-th reference of prop: 0 and the target (a reference the caller
// drops) in args; -ENOENT for an invalid handle, -ENXIO when the kind
// cannot resolve references.
int fwnode_property_get_reference_args(const fwnode_handle* fwnode, const char* prop, const char* nargs_prop,
                                       unsigned int nargs, unsigned int index, fwnode_reference_args* args);
// The target of the index-th reference (no arguments), or an error pointer.
fwnode_handle* fwnode_find_reference(const fwnode_handle* fwnode, const char* name, unsigned int index);

const char* fwnode_get_name(const fwnode_handle* fwnode);
const char* fwnode_get_name_prefix(const fwnode_handle* fwnode);
// Tree walks; every handle returned carries a reference.
fwnode_handle* fwnode_get_parent(const fwnode_handle* fwnode);
// The parent; the reference held on fwnode is dropped.
fwnode_handle* fwnode_get_next_parent(fwnode_handle* fwnode);
unsigned int fwnode_count_parents(const fwnode_handle* fwnode);
fwnode_handle* fwnode_get_nth_parent(fwnode_handle* fwnode, unsigned int depth);
device* fwnode_get_next_parent_dev(const fwnode_handle* fwnode);
bool fwnode_is_ancestor_of(const fwnode_handle* ancestor, const fwnode_handle* child);
fwnode_handle* fwnode_handle_get(fwnode_handle* fwnode);
void fwnode_handle_put(fwnode_handle* fwnode);
// The primary's children, then the secondary's.
fwnode_handle* fwnode_get_next_child_node(const fwnode_handle* fwnode, fwnode_handle* child);
fwnode_handle* fwnode_get_next_available_child_node(const fwnode_handle* fwnode, fwnode_handle* child);
fwnode_handle* device_get_next_child_node(const device* dev, fwnode_handle* child);
unsigned int device_get_child_node_count(const device* dev);
fwnode_handle* fwnode_get_named_child_node(const fwnode_handle* fwnode, const char* childname);
fwnode_handle* device_get_named_child_node(const device* dev, const char* childname);

bool fwnode_device_is_available(const fwnode_handle* fwnode);
const void* device_get_match_data(const device* dev);
bool device_dma_supported(const device* dev);
dev_dma_attr device_get_dma_attr(const device* dev);
void* fwnode_iomap(fwnode_handle* fwnode, int index);
// The index-th interrupt; -EINVAL when it is not mapped.
int fwnode_irq_get(const fwnode_handle* fwnode, unsigned int index);
int fwnode_irq_get_byname(const fwnode_handle* fwnode, const char* name);
// The mode number of "phy-mode" (or "phy-connection-type"); -ENODEV for an
// unknown name.
int fwnode_get_phy_mode(const fwnode_handle* fwnode);
int device_get_phy_mode(const device* dev);

// Graphs.
fwnode_handle* fwnode_graph_get_next_endpoint(const fwnode_handle* fwnode, fwnode_handle* prev);
fwnode_handle* fwnode_graph_get_port_parent(const fwnode_handle* endpoint);
fwnode_handle* fwnode_graph_get_remote_endpoint(const fwnode_handle* fwnode);
fwnode_handle* fwnode_graph_get_remote_port(const fwnode_handle* fwnode);
fwnode_handle* fwnode_graph_get_remote_port_parent(const fwnode_handle* fwnode);
int fwnode_graph_parse_endpoint(const fwnode_handle* fwnode, fwnode_endpoint* endpoint);
unsigned int fwnode_graph_get_endpoint_count(const fwnode_handle* fwnode, unsigned long flags);
fwnode_handle* fwnode_graph_get_endpoint_by_id(const fwnode_handle* fwnode, u32 port, u32 endpoint,
                                               unsigned long flags);

// Connections: graph matches first, then references named con_id.
void* fwnode_connection_find_match(const fwnode_handle* fwnode, const char* con_id, void* data,
                                   devcon_match match);
int fwnode_connection_find_matches(const fwnode_handle* fwnode, const char* con_id, void* data,
                                   devcon_match match, void** matches, unsigned int matches_len);
ORVEK_C_END

}  // namespace orvek

#define fwnode_for_each_parent_node(fwnode, parent)                              \
    for (parent = ::orvek::fwnode_get_parent(fwnode); parent; parent = ::orvek::fwnode_get_next_parent(parent))
#define fwnode_graph_for_each_endpoint(fwnode, child)                                         \
    for (child = ::orvek::fwnode_graph_get_next_endpoint(fwnode, nullptr); child; \
         child = ::orvek::fwnode_graph_get_next_endpoint(fwnode, child))
