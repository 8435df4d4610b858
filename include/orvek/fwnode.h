// Firmware nodes: the handle every describing object (a device-tree node, a
// software node, an interrupt controller's own node) embeds, and the table of
// operations its kind fills. The generic calls over them are in
// <orvek/property.h>.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct fwnode_handle;

// At most this many argument cells come back from a reference lookup.
constexpr int NR_FWNODE_REFERENCE_ARGS = 16;

// A reference resolved: the target (a reference the caller drops) and its
// argument cells.
struct fwnode_reference_args {
    fwnode_handle* fwnode;
    unsigned int nargs;
    u64 args[NR_FWNODE_REFERENCE_ARGS];
};

// One parsed graph endpoint: its port's number, its own number and the
// endpoint's handle (no reference taken).
struct fwnode_endpoint {
    unsigned int port;
    unsigned int id;
    const fwnode_handle* local_fwnode;
};

// DMA attributes a node's kind reports.
enum dev_dma_attr {
    DEV_DMA_NOT_SUPPORTED = 0,
    DEV_DMA_NON_COHERENT = 1,
    DEV_DMA_COHERENT = 2,
};

// The operations of one kind of node; a null slot means the kind does not
// support the operation, and the generic call gives its fixed answer.
struct fwnode_operations {
    fwnode_handle* (*get)(fwnode_handle* fwnode);
    void (*put)(fwnode_handle* fwnode);
    bool (*device_is_available)(const fwnode_handle* fwnode);
    const void* (*device_get_match_data)(const fwnode_handle* fwnode, const device* dev);
    bool (*device_dma_supported)(const fwnode_handle* fwnode);
    dev_dma_attr (*device_get_dma_attr)(const fwnode_handle* fwnode);
    bool (*property_present)(const fwnode_handle* fwnode, const char* propname);
    int (*property_read_int_array)(const fwnode_handle* fwnode, const char* propname, unsigned int elem_size,
                                   void* val, size_t nval);
    int (*property_read_string_array)(const fwnode_handle* fwnode, const char* propname, const char** val,
                                      size_t nval);
    const char* (*get_name)(const fwnode_handle* fwnode);
    const char* (*get_name_prefix)(const fwnode_handle* fwnode);
    fwnode_handle* (*get_parent)(const fwnode_handle* fwnode);
    fwnode_handle* (*get_next_child_node)(const fwnode_handle* fwnode, fwnode_handle* child);
    fwnode_handle* (*get_named_child_node)(const fwnode_handle* fwnode, const char* name);
    int (*get_reference_args)(const fwnode_handle* fwnode, const char* prop, const char* nargs_prop,
                              unsigned int nargs, unsigned int index, fwnode_reference_args* args);
    fwnode_handle* (*graph_get_next_endpoint)(const fwnode_handle* fwnode, fwnode_handle* prev);
    fwnode_handle* (*graph_get_remote_endpoint)(const fwnode_handle* fwnode);
    fwnode_handle* (*graph_get_port_parent)(fwnode_handle* fwnode);
    int (*graph_parse_endpoint)(const fwnode_handle* fwnode, fwnode_endpoint* endpoint);
    void* (*iomap)(fwnode_handle* fwnode, int index);
    int (*irq_get)(const fwnode_handle* fwnode, unsigned int index);
    int (*add_links)(fwnode_handle* fwnode);
};

// fwnode_handle::flags. The node's supplier links have been parsed.
constexpr unsigned int FWNODE_LINKS_ADDED = 0x1;
// No device will be made for the node; its device is found through its
// parents.
constexpr unsigned int FWNODE_NOT_DEVICE = 0x2;
// Set once an interrupt domain (or other code that binds no driver) serves
// the node.
constexpr unsigned int FWNODE_INITIALIZED = 0x4;
// The node's device needs its children bound when they are added, so no
// child may depend on it.
constexpr unsigned int FWNODE_NEEDS_CHILD_BOUND_ON_ADD = 0x8;
// Set on the console's node: its device probes without waiting for optional
// suppliers.
constexpr unsigned int FWNODE_BEST_EFFORT = 0x10;
// Marks a node while a dependency-cycle search passes through it.
constexpr unsigned int FWNODE_VISITED = 0x20;

// Embedded in every describing object, never allocated alone. `flags` bits
// change only with atomic bit operations; the link lists belong to the
// firmware-node links.
struct fwnode_handle {
    fwnode_handle* secondary;
    const fwnode_operations* ops;
    device* dev;  // the device made for this node, or null
    list_head suppliers;
    list_head consumers;
    unsigned int flags;
};

// A new handle: no secondary, no device, no flags, empty link lists.
inline void fwnode_init(fwnode_handle* fwnode, const fwnode_operations* ops)
{
    fwnode->secondary = nullptr;
    fwnode->ops = ops;
    fwnode->dev = nullptr;
    INIT_LIST_HEAD(&fwnode->suppliers);
    INIT_LIST_HEAD(&fwnode->consumers);
    fwnode->flags = 0;
}

// --- Firmware-node links -------------------------------------------------
//
// The device-tree code records each supplier a node names as a link between
// the two nodes, before any device exists; when devices for the nodes are
// registered the links become device links with the fw_devlink mode's flags.
// fwnode_links_mutex (private to the links) guards every link list and link
// flag; it is taken before the device-links lock.

struct fwnode_link {
    fwnode_handle* supplier;
    list_head supplier_hook;  // in the supplier's `consumers`
    fwnode_handle* consumer;
    list_head consumer_hook;  // in the consumer's `suppliers`
    u8 flags;
};

// fwnode_link::flags: part of a dependency cycle; never waited for.
constexpr u8 FWLINK_CYCLE = 1;
// Never waited for and never turned into a device link.
constexpr u8 FWLINK_IGNORE = 2;

ORVEK_C_BEGIN
// The "fw_devlink.strict" setting and the mode's device-link flags: 0 for
// "off", 0x180 for "permissive" (the start value), 0x120 for "on", 0x124 for
// "rpm".
extern bool fw_devlink_strict;
extern u32 fw_devlink_mode_flags;
// Set around the init-time best-effort probe round: devices with a matching
// driver then probe without their optional suppliers.
extern bool fw_devlink_best_effort_pass;

// Links consumer to supplier (once per pair): 0, or -ENOMEM.
int fwnode_link_add(fwnode_handle* con, fwnode_handle* sup);
// Delete every link of the node towards its suppliers, or its consumers.
void fwnode_links_purge_suppliers(fwnode_handle* fwnode);
void fwnode_links_purge_consumers(fwnode_handle* fwnode);
// For a node that will never get a device: marks it (and its available
// children without a device) FWNODE_NOT_DEVICE and drops their consumer
// links. Nothing for a node that has a device.
void fw_devlink_purge_absent_suppliers(fwnode_handle* fwnode);
// True when optional supplier bindings also become links.
bool fw_devlink_is_strict();
// For code that changes the firmware tree under a live device: the nearest
// bound device at or above the node takes over its dangling consumers.
void fw_devlink_refresh_fwnode(fwnode_handle* fwnode);
ORVEK_C_END

}  // namespace orvek
