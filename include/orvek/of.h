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
#include <orvek/err.h>
#include <orvek/fwnode.h>
#include <orvek/types.h>

namespace orvek {

using phandle = u32;

struct property {
    const char* name;
    int length;
    const void* value;
    property* next;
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

// --- Device-tree nodes as firmware nodes ----------------------------------

ORVEK_C_BEGIN
// The operations of every device-tree node's handle.
extern const fwnode_operations of_fwnode_ops;
ORVEK_C_END

inline bool is_of_node(const fwnode_handle* fwnode)
{
    return !IS_ERR_OR_NULL(fwnode) && fwnode->ops == &of_fwnode_ops;
}
// The node that embeds the handle; null for a handle of another kind, an
// error pointer or null.
inline device_node* to_of_node(const fwnode_handle* fwnode)
{
    if (!is_of_node(fwnode))
        return nullptr;
    auto* p = reinterpret_cast<const char*>(fwnode) - __builtin_offsetof(device_node, fwnode);
    return reinterpret_cast<device_node*>(const_cast<char*>(p));
}
inline fwnode_handle* of_fwnode_handle(const device_node* np)
{
    return np ? const_cast<fwnode_handle*>(&np->fwnode) : nullptr;
}
// Gives a new node its firmware-node handle.
inline void of_node_init(device_node* np) { fwnode_init(&np->fwnode, &of_fwnode_ops); }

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

// --- Typed property readers ----------------------------------------------
//
// Values are big-endian in the tree and converted on reading. Shared error
// results: -EINVAL when the property is missing, -ENODATA when it has no
// value, -EOVERFLOW when its length is outside what the caller allows,
// -EILSEQ for a string not terminated within the property. On failure the
// caller's buffer is left untouched.

ORVEK_C_BEGIN
// At least min elements and, when max is non-zero, at most max; copies
// exactly min elements when max is 0, else every element. The number copied.
int of_property_read_variable_u8_array(const device_node* np, const char* propname, u8* out_values,
                                       size_t sz_min, size_t sz_max);
int of_property_read_variable_u16_array(const device_node* np, const char* propname, u16* out_values,
                                        size_t sz_min, size_t sz_max);
int of_property_read_variable_u64_array(const device_node* np, const char* propname, u64* out_values,
                                        size_t sz_min, size_t sz_max);
int of_property_read_u64_index(const device_node* np, const char* propname, u32 index, u64* out_value);
// The first two cells as one number.
int of_property_read_u64(const device_node* np, const char* propname, u64* out_value);
// The number of elements of elem_size bytes; -EINVAL (with a message) when
// the length is not a multiple of it.
int of_property_count_elems_of_size(const device_node* np, const char* propname, int elem_size);
// The cell after cur (the first with cur null) stored in *pu, or null past
// the end.
const be32* of_prop_next_u32(property* prop, const be32* cur, u32* pu);
// Counts the strings (out_strs null), or stores strings skip to
// skip + sz - 1: the number counted or stored after the skipped ones, or
// -ENODATA when that is 0.
int of_property_read_string_helper(const device_node* np, const char* propname, const char** out_strs,
                                   size_t sz, int skip);
// The index of the first string equal to string; -ENODATA when none is.
int of_property_match_string(const device_node* np, const char* propname, const char* string);
ORVEK_C_END

inline int of_property_read_u8_array(const device_node* np, const char* propname, u8* out_values, size_t sz)
{
    int ret = of_property_read_variable_u8_array(np, propname, out_values, sz, 0);
    return ret >= 0 ? 0 : ret;
}
inline int of_property_read_u16_array(const device_node* np, const char* propname, u16* out_values, size_t sz)
{
    int ret = of_property_read_variable_u16_array(np, propname, out_values, sz, 0);
    return ret >= 0 ? 0 : ret;
}
inline int of_property_read_u32_array(const device_node* np, const char* propname, u32* out_values, size_t sz)
{
    int ret = of_property_read_variable_u32_array(np, propname, out_values, sz, 0);
    return ret >= 0 ? 0 : ret;
}
inline int of_property_read_u64_array(const device_node* np, const char* propname, u64* out_values, size_t sz)
{
    int ret = of_property_read_variable_u64_array(np, propname, out_values, sz, 0);
    return ret >= 0 ? 0 : ret;
}
inline int of_property_count_u32_elems(const device_node* np, const char* propname)
{
    return of_property_count_elems_of_size(np, propname, 4);
}
inline int of_property_read_string_array(const device_node* np, const char* propname, const char** out_strs,
                                         size_t sz)
{
    return of_property_read_string_helper(np, propname, out_strs, sz, 0);
}
inline int of_property_count_strings(const device_node* np, const char* propname)
{
    return of_property_read_string_helper(np, propname, nullptr, 0, 0);
}
inline int of_property_read_string_index(const device_node* np, const char* propname, int index,
                                         const char** output)
{
    int rc = of_property_read_string_helper(np, propname, output, 1, index);
    return rc < 0 ? rc : 0;
}
inline bool of_property_read_bool(const device_node* np, const char* propname)
{
    return of_property_present(np, propname);
}

// --- Look-ups the address, interrupt and property code relies on ----------

ORVEK_C_BEGIN
// The next child after prev that is available.
device_node* of_get_next_available_child(const device_node* np, device_node* prev);
// The first child whose name (without unit address) is name.
device_node* of_get_child_by_name(const device_node* np, const char* name);
// The highest compatible score over a null-terminated list of strings.
int of_device_compatible_match(const device_node* np, const char* const* compat);
// "#address-cells" / "#size-cells" searched from the node itself upward
// (default 1).
int of_bus_n_addr_cells(const device_node* np);
int of_bus_n_size_cells(const device_node* np);
ORVEK_C_END

}  // namespace orvek

#define for_each_node_by_name(dn, name) \
    for (dn = ::orvek::of_find_node_by_name(nullptr, name); dn; dn = ::orvek::of_find_node_by_name(dn, name))
#define for_each_node_by_type(dn, type) \
    for (dn = ::orvek::of_find_node_by_type(nullptr, type); dn; dn = ::orvek::of_find_node_by_type(dn, type))
#define for_each_compatible_node(dn, type, compat)                          \
    for (dn = ::orvek::of_find_compatible_node(nullptr, type, compat); dn; \
         dn = ::orvek::of_find_compatible_node(dn, type, compat))
#define for_each_available_child_of_node(parent, child)                       \
    for (child = ::orvek::of_get_next_available_child(parent, nullptr); child; \
         child = ::orvek::of_get_next_available_child(parent, child))
#define for_each_child_of_node(parent, child)                                   \
    for (child = ::orvek::of_get_next_child(parent, nullptr); child;          \
         child = ::orvek::of_get_next_child(parent, child))
