// The device tree: nodes, properties and look-ups.
//
// TODO(interim): nodes are a static table built over the flattened tree by
// unflatten_device_tree, and properties are read from the flattened tree in
// place; the tree must not be changed once it is unflattened. Reference counts
// are not kept (of_node_get/of_node_put do nothing). A node may instead hold
// its own property list (nodes made without a flattened tree). The
// driver-model subsystem's live tree replaces this, with the firmware-node
// calls the printers use.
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

struct fwnode_handle;

// TODO(interim): the operations of a firmware node of a kind other than a
// device-tree node (whose nodes leave `ops` null until the driver-model core
// gives them theirs).
struct fwnode_operations {
    const char* (*get_name)(const fwnode_handle* fwnode);
};

// Set in fwnode_handle::flags once an interrupt domain serves the node.
constexpr unsigned int FWNODE_FLAG_INITIALIZED = 0x4;

struct fwnode_handle {
    fwnode_handle* secondary;
    const fwnode_operations* ops;
    unsigned int flags;
};

struct device_node {
    const char* name;       // node name without its unit address
    const char* full_name;  // path from the root ("/" for the root)
    const char* type;       // "device_type", or "<NULL>"
    u32 phandle;
    device_node* parent;
    device_node* child;
    device_node* sibling;
    device_node* allnext;   // the next node in tree order
    int fdt_offset;         // the node in the flattened tree, or -1
    unsigned long _flags;
    fwnode_handle fwnode;
    property* properties;   // the node's own properties, or null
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

// A match entry: a node matches when every non-empty field matches.
struct of_device_id {
    char name[32];
    char type[32];
    char compatible[128];
    const void* data;
};

inline device_node* of_node_get(device_node* np) { return np; }
inline void of_node_put(device_node*) {}

// The name of a node, with its unit address (the last path component).
const char* of_node_full_basename(const device_node* np);

// A phandle reference resolved: the target node and the argument cells after
// the phandle.
constexpr int MAX_PHANDLE_ARGS = 16;
struct of_phandle_args {
    device_node* np;
    int args_count;
    u32 args[MAX_PHANDLE_ARGS];
};

ORVEK_C_BEGIN
extern device_node* of_root;
extern device_node* of_chosen;
extern device_node* of_aliases;

// Node look-ups; each returns the node or null.
device_node* of_find_node_opts_by_path(const char* path, const char** opts);
device_node* of_find_node_by_name(device_node* from, const char* name);
device_node* of_find_node_by_type(device_node* from, const char* type);
device_node* of_find_compatible_node(device_node* from, const char* type, const char* compat);
device_node* of_find_all_nodes(device_node* prev);
device_node* of_get_parent(const device_node* np);
device_node* of_get_next_parent(device_node* np);
device_node* of_get_next_child(const device_node* np, device_node* prev);
device_node* of_find_matching_node_and_match(device_node* from, const of_device_id* matches,
                                             const of_device_id** match);
const of_device_id* of_match_node(const of_device_id* matches, const device_node* np);

// The property's value and length, or null when the node lacks it.
const void* of_get_property(const device_node* np, const char* name, int* lenp);
bool of_property_present(const device_node* np, const char* name);
int of_property_read_string(const device_node* np, const char* name, const char** out);
int of_property_read_u32_index(const device_node* np, const char* name, u32 index, u32* out);
int of_property_read_variable_u32_array(const device_node* np, const char* name, u32* out,
                                        size_t min, size_t max);

// A positive score when the node's "compatible" lists the string, else 0.
int of_device_is_compatible(const device_node* np, const char* compat);
bool of_device_is_available(const device_node* np);
bool of_node_name_eq(const device_node* np, const char* name);
bool of_node_is_type(const device_node* np, const char* type);
int of_machine_is_compatible(const char* compat);
int of_n_addr_cells(const device_node* np);
int of_n_size_cells(const device_node* np);

device_node* of_find_node_by_phandle(phandle handle);
// Resolves the index-th reference of a phandle list property: each entry is
// a phandle followed by the number of argument cells that the target's
// cells_name property gives (or cell_count, with cells_name null). 0 and the
// target in out_args; -ENOENT when the property or the entry is missing (or
// the entry is an empty phandle), -EINVAL when the list is malformed.
int __of_parse_phandle_with_args(const device_node* np, const char* list_name, const char* cells_name,
                                 int cell_count, int index, of_phandle_args* out_args);

// The property record of a node's property, or null.
property* of_find_property(const device_node* np, const char* name, int* lenp);
const char* of_prop_next_string(property* prop, const char* cur);
unsigned int fwnode_count_parents(const fwnode_handle* fwnode);
fwnode_handle* fwnode_get_nth_parent(fwnode_handle* fwnode, unsigned int depth);
void fwnode_handle_put(fwnode_handle* fwnode);
const char* fwnode_get_name(const fwnode_handle* fwnode);
const char* fwnode_get_name_prefix(const fwnode_handle* fwnode);

// The virtual interrupt of the node's index-th interrupt, or 0.
unsigned int irq_of_parse_and_map(device_node* np, int index);
ORVEK_C_END

inline device_node* of_find_node_by_path(const char* path)
{
    return of_find_node_opts_by_path(path, nullptr);
}
inline device_node* of_parse_phandle(const device_node* np, const char* phandle_name, int index)
{
    of_phandle_args args;
    if (index < 0 || __of_parse_phandle_with_args(np, phandle_name, nullptr, 0, index, &args))
        return nullptr;
    return args.np;
}
inline int of_property_read_u32(const device_node* np, const char* name, u32* out)
{
    return of_property_read_u32_index(np, name, 0, out);
}

// Reads a device-tree cell (big-endian) as a number of up to two cells.
u64 of_read_number(const void* cells, int size);

}  // namespace orvek

#define for_each_node_by_name(dn, name) \
    for (dn = ::orvek::of_find_node_by_name(nullptr, name); dn; dn = ::orvek::of_find_node_by_name(dn, name))
#define for_each_node_by_type(dn, type) \
    for (dn = ::orvek::of_find_node_by_type(nullptr, type); dn; dn = ::orvek::of_find_node_by_type(dn, type))
#define for_each_compatible_node(dn, type, compat)                          \
    for (dn = ::orvek::of_find_compatible_node(nullptr, type, compat); dn; \
         dn = ::orvek::of_find_compatible_node(dn, type, compat))
#define for_each_child_of_node(parent, child)                                   \
    for (child = ::orvek::of_get_next_child(parent, nullptr); child;          \
         child = ::orvek::of_get_next_child(parent, child))
