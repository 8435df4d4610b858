// The live device tree: node and property records, the global roots, and the
// look-ups over the tree.
//
// The tree is unflattened once at boot from the boot loader's flattened tree
// (<orvek/of_fdt.h>) and never freed: nodes carry no reference count, look-ups
// return plain node pointers (of_node_get and of_node_put do nothing), and
// property names and values point into the flattened tree. Only properties
// change after boot (of_add_property and friends).
#pragma once

#include <orvek/bitops.h>
#include <orvek/compiler.h>
#include <orvek/err.h>
#include <orvek/fwnode.h>
#include <orvek/kobject.h>
#include <orvek/sysfs.h>
#include <orvek/types.h>

namespace orvek {

using phandle = u32;

// One property of a node. Name and value point into the flattened tree (or to
// the caller's storage for a property added later); cells are big-endian.
struct property {
    const char* name;
    int length;  // of the value, in bytes
    const void* value;
    property* next;
    bin_attribute attr;  // its file in the node's /sys/firmware/devicetree directory
};

// --- Nodes and properties ----------------------------------------------------

// One node of the tree. The parent/child/sibling links and the property lists
// are guarded by of_tree_lock; property changes are serialised by
// of_tree_mutex. `flags` changes only with atomic bit operations.
struct device_node {
    const char* name;       // the "name" property's value ("<NULL>" without one)
    u32 phandle;            // 0 when the node has none
    const char* node_name;  // as stored in the flattened tree, with unit address ("" for the root)
    fwnode_handle fwnode;
    property* properties;          // in the order of the flattened tree
    property* removed_properties;  // removed or replaced; kept, readers may hold their values
    device_node* parent;
    device_node* child;    // the first child; the others follow through `sibling`
    device_node* sibling;
    unsigned long flags;   // OF_NODE_* bit numbers
    void* data;            // private to whoever made the node
    kobject kobj;          // its directory under /sys/firmware/devicetree, once shown
};

// Bit numbers of device_node::flags. OF_DYNAMIC is never set here (nodes are
// not added after boot) but is shown by the node printer.
constexpr unsigned OF_DYNAMIC = 1;
constexpr unsigned OF_NODE_DETACHED = 2;       // unflattened into a tree of its own
constexpr unsigned OF_NODE_POPULATED = 3;      // a platform device was made for the node
constexpr unsigned OF_NODE_POPULATED_BUS = 4;  // its children were populated as a bus

inline bool of_node_check_flag(const device_node* np, unsigned flag) { return test_bit(flag, &np->flags); }
inline void of_node_set_flag(device_node* np, unsigned flag) { set_bit(flag, &np->flags); }
inline void of_node_clear_flag(device_node* np, unsigned flag) { clear_bit(flag, &np->flags); }
// Sets the flag; true when it was set already.
inline bool of_node_test_and_set_flag(device_node* np, unsigned flag) { return test_and_set_bit(flag, &np->flags); }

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

// The node's own name with its unit address, "<no-node>" for none.
inline const char* of_node_full_name(const device_node* np) { return np ? np->node_name : "<no-node>"; }

// A match entry: a node matches when every non-empty field matches. A table
// ends with an entry whose three texts are all empty.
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
// the phandle, in host order.
constexpr int MAX_PHANDLE_ARGS = 16;
struct of_phandle_args {
    device_node* node;
    int args_count;
    u32 args[MAX_PHANDLE_ARGS];
};

// A cursor over a list property whose entries are a phandle followed by N
// argument cells; N is the target's `cells_property`, or `fixed_cells`.
struct of_phandle_iterator {
    const char* cells_property;  // e.g. "#gpio-cells", or null
    int fixed_cells;             // N without cells_property, the fallback with it; -1: none
    const device_node* list_owner;
    const be32* list_end;   // past the last cell of the list
    const be32* entry_end;  // past the current entry
    const be32* cursor;     // the current entry's first argument cell
    u32 entry_cells;        // N of the current entry
    u32 phandle;            // of the current entry, 0 for an empty one
    device_node* target;    // the node of that phandle, or null
};

ORVEK_C_BEGIN
extern device_node* of_root;
extern device_node* of_chosen;
// "/aliases", or null.
extern device_node* of_aliases_node;
// The console named by the chosen stdout path, and the options after its ':'.
extern device_node* of_console_node;
extern const char* of_console_options;

// --- Walking the tree --------------------------------------------------------
// Each returns the node or null; a null node gives null.
device_node* of_get_parent(const device_node* np);
device_node* of_get_next_parent(device_node* np);
device_node* of_get_next_child(const device_node* np, device_node* prev);
device_node* of_get_next_available_child(const device_node* np, device_node* prev);
device_node* of_get_child_by_name(const device_node* np, const char* name);
device_node* of_get_compatible_child(const device_node* np, const char* compatible);
// The node after prev in depth-first pre-order (of_root for a null prev).
device_node* __of_find_all_nodes(device_node* prev);
device_node* of_find_all_nodes(device_node* prev);

// --- Searches ----------------------------------------------------------------
// Each starts after `from` (at of_root for a null `from`) and returns the
// first node that qualifies, or null.
device_node* of_find_node_by_name(device_node* from, const char* name);
device_node* of_find_node_by_type(device_node* from, const char* type);
device_node* of_find_compatible_node(device_node* from, const char* type, const char* compat);
device_node* of_find_node_with_property(device_node* from, const char* prop_name);
device_node* of_find_matching_node_and_match(device_node* from, const of_device_id* matches,
                                             const of_device_id** match);
// By path ("/a/b@1"), or by alias ("serial0", "serial0/child"), with the text
// after the first ':' as options.
device_node* of_find_node_opts_by_path(const char* path, const char** opts);
// Through the phandle cache; phandle 0 gives null.
device_node* of_find_node_by_phandle(phandle handle);

// --- Names, types and status -------------------------------------------------
// The name before the unit address equals `name` exactly.
bool of_node_name_eq(const device_node* np, const char* name);
bool of_node_name_prefix(const device_node* np, const char* prefix);
bool __of_node_is_type(const device_node* np, const char* type);
bool of_node_is_type(const device_node* np, const char* type);
// No "status", or "okay"/"ok".
bool __of_device_is_available(const device_node* np);
bool of_device_is_available(const device_node* np);
bool of_device_is_big_endian(const device_node* np);
// The first "compatible" string after its first ','; 0, or -ENODEV.
int of_alias_from_compatible(const device_node* np, char* alias, int len);

// --- Compatible matching -----------------------------------------------------
// 0x3FFFFFFF - 4 * (index of the matching "compatible" string), +2 for a
// matching type, +1 for a matching name; 0 when any given test fails.
// __of_device_is_compatible expects of_tree_lock held.
int __of_device_is_compatible(const device_node* np, const char* compat, const char* type, const char* name);
int of_device_is_compatible(const device_node* np, const char* compat);
// The best score over a null-terminated list.
int of_device_compatible_match(const device_node* np, const char* const* compat);
const of_device_id* of_match_node(const of_device_id* matches, const device_node* np);
int of_machine_is_compatible(const char* compat);

// --- Properties --------------------------------------------------------------
// The property record, or null; its length through lenp.
property* of_find_property(const device_node* np, const char* name, int* lenp);
const void* of_get_property(const device_node* np, const char* name, int* lenp);
// 0, or -EEXIST (a property of that name exists; nothing changes).
int of_add_property(device_node* np, property* prop);
// 0, or -ENODEV (no such property in the node).
int of_remove_property(device_node* np, property* prop);
// Replaces the property of the same name, or appends; 0, or -EINVAL.
int of_update_property(device_node* np, property* newprop);

// --- The tree in sysfs ---------------------------------------------------------
// Shows the tree under /sys/firmware/devicetree/base (one directory per
// node, one file of raw bytes per property) and links /proc/device-tree to
// it; run once at driver-model start-up.
void of_core_init();

// --- Cell counts -------------------------------------------------------------
// "#address-cells" / "#size-cells" of the nearest ancestor; 1 without one.
int of_n_addr_cells(const device_node* np);
int of_n_size_cells(const device_node* np);
// The same search starting at the node itself.
int of_bus_n_addr_cells(const device_node* np);
int of_bus_n_size_cells(const device_node* np);

// --- Phandle lists -----------------------------------------------------------
// 0, -EINVAL (no cells property and fixed_cells < 0) or -ENOENT (no list).
int of_phandle_iterator_init(of_phandle_iterator* it, const device_node* np, const char* list_name,
                             const char* cells_name, int cell_count);
// 0, -ENOENT at the end of the list, -EINVAL on a malformed entry.
int of_phandle_iterator_next(of_phandle_iterator* it);
// Copies at most `size` argument cells of the current entry; their number.
int of_phandle_iterator_args(of_phandle_iterator* it, u32* args, int size);
// Resolves the index-th entry: 0 and the target in out_args; -ENOENT when the
// list or the entry is missing (or the entry is empty), -EINVAL when the list
// is malformed.
int __of_parse_phandle_with_args(const device_node* np, const char* list_name, const char* cells_name,
                                 int cell_count, int index, of_phandle_args* out_args);
// The number of entries, or an error.
int of_count_phandle_with_args(const device_node* np, const char* list_name, const char* cells_name);
// Parses entry `index`, then follows the "<stem>-map" tables of the nexus
// nodes it reaches.
int of_parse_phandle_with_args_map(const device_node* np, const char* list_name, const char* stem_name,
                                   int index, of_phandle_args* out_args);
// Translates `id` through a map of (id base, phandle, output base, length).
int of_map_id(const device_node* np, u32 id, const char* map_name, const char* map_mask_name,
              device_node** target, u32* id_out);

// --- Aliases and the console -------------------------------------------------
// Records the aliases and the console node; `dt_alloc` is the allocator the
// records come from. Run once, right after the tree is built.
void of_alias_scan(void* (*dt_alloc)(u64 size, u64 align));
// The alias id of the node for the stem ("serial" for serial0), or -ENODEV.
int of_alias_get_id(const device_node* np, const char* stem);
int of_alias_get_highest_id(const char* stem);
// True when the node is the chosen console and became a preferred console.
bool of_console_check(const device_node* dn, const char* name, int index);

// --- CPU and cache nodes -----------------------------------------------------
device_node* of_get_next_cpu_node(device_node* prev);
bool arch_find_n_match_cpu_physical_id(device_node* cpun, int cpu, unsigned int* thread);
bool __of_find_n_match_cpu_property(device_node* cpun, const char* prop_name, int cpu, unsigned int* thread);
device_node* of_get_cpu_node(int cpu, unsigned int* thread);
device_node* of_cpu_device_node_get(int cpu);
int of_cpu_node_to_id(device_node* cpu_node);
device_node* of_get_cpu_state_node(device_node* cpu_node, int index);
device_node* of_find_next_cache_node(const device_node* np);
ORVEK_C_END

inline device_node* of_find_node_by_path(const char* path)
{
    return of_find_node_opts_by_path(path, nullptr);
}
inline device_node* of_parse_phandle(const device_node* np, const char* phandle_name, int index)
{
    of_phandle_args args;
    if (__of_parse_phandle_with_args(np, phandle_name, nullptr, 0, index, &args))
        return nullptr;
    return args.node;
}
inline int of_parse_phandle_with_args(const device_node* np, const char* list_name, const char* cells_name,
                                      int index, of_phandle_args* out_args)
{
    return __of_parse_phandle_with_args(np, list_name, cells_name, cells_name ? -1 : 0, index, out_args);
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
// The node has the property (with or without a value).
bool of_property_present(const device_node* np, const char* name);
// At least min elements and, when max is non-zero, at most max; copies
// exactly min elements when max is 0, else every element. The number copied.
int of_property_read_variable_u8_array(const device_node* np, const char* propname, u8* out_values,
                                       size_t sz_min, size_t sz_max);
int of_property_read_variable_u16_array(const device_node* np, const char* propname, u16* out_values,
                                        size_t sz_min, size_t sz_max);
int of_property_read_variable_u32_array(const device_node* np, const char* propname, u32* out_values,
                                        size_t sz_min, size_t sz_max);
int of_property_read_variable_u64_array(const device_node* np, const char* propname, u64* out_values,
                                        size_t sz_min, size_t sz_max);
// At least index + 1 elements, else -EOVERFLOW.
int of_property_read_u32_index(const device_node* np, const char* propname, u32 index, u32* out_value);
int of_property_read_u64_index(const device_node* np, const char* propname, u32 index, u64* out_value);
// The first two cells as one number.
int of_property_read_u64(const device_node* np, const char* propname, u64* out_value);
// The number of elements of elem_size bytes; -EINVAL (with a message) when
// the length is not a multiple of it.
int of_property_count_elems_of_size(const device_node* np, const char* propname, int elem_size);
// The cell after cur (the first with cur null) stored in *pu, or null past
// the end.
const be32* of_prop_next_u32(property* prop, const be32* cur, u32* pu);
// The string after cur (the first with cur null), or null past the end.
const char* of_prop_next_string(property* prop, const char* cur);
// The value, when a zero byte ends it within its length: 0, -EINVAL
// (missing), -ENODATA (no value) or -EILSEQ.
int of_property_read_string(const device_node* np, const char* propname, const char** out_string);
// Counts the strings (out_strs null), or stores strings skip to
// skip + sz - 1: the number counted or stored after the skipped ones, or
// -ENODATA when that is 0.
int of_property_read_string_helper(const device_node* np, const char* propname, const char** out_strs,
                                   size_t sz, int skip);
// The index of the first string equal to string; -ENODATA when none is.
int of_property_match_string(const device_node* np, const char* propname, const char* string);
ORVEK_C_END

inline int of_property_read_u32(const device_node* np, const char* name, u32* out)
{
    return of_property_read_u32_index(np, name, 0, out);
}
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
#define for_each_available_child_of_node(parent, child)                         \
    for (child = ::orvek::of_get_next_available_child(parent, nullptr); child; \
         child = ::orvek::of_get_next_available_child(parent, child))
#define for_each_of_allnodes(dn) \
    for (dn = ::orvek::__of_find_all_nodes(nullptr); dn; dn = ::orvek::__of_find_all_nodes(dn))
#define for_each_property_of_node(dn, pp) for (pp = (dn)->properties; pp; pp = pp->next)
#define of_for_each_phandle(it, err, np, ln, cn, cc)                                   \
    for (::orvek::of_phandle_iterator_init((it), (np), (ln), (cn), (cc)),              \
         err = ::orvek::of_phandle_iterator_next(it);                                 \
         err == 0; err = ::orvek::of_phandle_iterator_next(it))
