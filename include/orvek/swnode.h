// Software nodes: devices described in code, with named and typed
// properties, children and references, where no device-tree node exists or
// one needs extra properties. A registered node is a firmware node (its
// handle's operations are software_node_ops) and a directory under
// /sys/kernel/software_nodes. A device carries at most one software node,
// as the secondary of its firmware node.
#pragma once

#include <orvek/compiler.h>
#include <orvek/fwnode.h>
#include <orvek/types.h>

namespace orvek {

struct device;

// property_entry::type.
enum dev_prop_type : u32 {
    DEV_PROP_U8 = 0,
    DEV_PROP_U16 = 1,
    DEV_PROP_U32 = 2,
    DEV_PROP_U64 = 3,
    DEV_PROP_STRING = 4,
    DEV_PROP_REF = 5,
};

struct property_entry;

// A node described in code; its creator owns it (and its property array,
// ended by an entry with a null name).
struct software_node {
    const char* name;
    const software_node* parent;
    const property_entry* properties;
};

// One reference of a DEV_PROP_REF property: the node and its argument
// cells.
struct swnode_ref_args {
    const software_node* node;
    unsigned int nargs;
    u64 args[NR_FWNODE_REFERENCE_ARGS];
};

// One property. `length` is the value's size in bytes (for strings the
// pointers' size, for references the records' size). A value of up to 8
// bytes may lie in the entry itself (`is_inline`); references never do. A
// boolean property is an inline DEV_PROP_U8 entry of length 0: present,
// without a value.
struct property_entry {
    const char* name;
    u32 length;
    bool is_inline;
    dev_prop_type type;
    union {
        const void* pointer;
        union {
            u8 u8_data[8];
            u16 u16_data[4];
            u32 u32_data[2];
            u64 u64_data[1];
            const char* str[8 / sizeof(char*)];
        } value;
    };
};
static_assert(sizeof(void*) != 4 || sizeof(property_entry) == 24);
static_assert(sizeof(void*) != 4 || sizeof(swnode_ref_args) == 136);

ORVEK_C_BEGIN
extern const fwnode_operations software_node_ops;

bool is_software_node(const fwnode_handle* fwnode);
// The node behind a software-node handle, else null.
const software_node* to_software_node(const fwnode_handle* fwnode);
// The registered handle of node, or null.
fwnode_handle* software_node_fwnode(const software_node* node);
// The first registered node under parent with that name; a reference is
// taken on it (dropped with fwnode_handle_put of its handle).
const software_node* software_node_find_by_name(const software_node* parent, const char* name);

// 0, -EEXIST when registered already, -EINVAL when the parent is not
// registered, or the registration's error.
int software_node_register(const software_node* node);
void software_node_unregister(const software_node* node);
// A null-terminated array, registered in order; a failure unregisters the
// whole group.
int software_node_register_node_group(const software_node* const* node_group);
// Unregistered from the last to the first.
void software_node_unregister_node_group(const software_node* const* node_group);

// A new node holding a copy of the properties, under parent (a software
// node or null): its handle or an error pointer.
fwnode_handle* fwnode_create_software_node(const property_entry* properties, const fwnode_handle* parent);
void fwnode_remove_software_node(fwnode_handle* fwnode);

// A copy with every value and name duplicated (null for null), or an error
// pointer: -ENOMEM, -ENODATA for an empty out-of-line entry, -EINVAL for an
// inline reference.
property_entry* property_entries_dup(const property_entry* properties);
void property_entries_free(const property_entry* properties);

// The node becomes the device's secondary firmware node: 0, -EBUSY when the
// device has a software node already, or the registration's error.
int device_add_software_node(device* dev, const software_node* node);
void device_remove_software_node(device* dev);
// A node made from the properties, freed with the device's removal: 0,
// -EINVAL when parent is not registered, or the creation's error.
int device_create_managed_software_node(device* dev, const property_entry* properties,
                                        const software_node* parent);

// Start-up: /sys/kernel/software_nodes (postcore level).
int software_node_init();
ORVEK_C_END

}  // namespace orvek
