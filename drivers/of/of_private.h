// The device-tree core's own records: the alias list, the phandle cache and
// the locks that guard the tree.
#pragma once

#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/of.h>
#include <orvek/spinlock.h>

namespace orvek {

struct reserved_mem;

// One alias of "/aliases": its property's name, the node it names, and that
// name split into a stem and the number its trailing digits form. Made by
// of_alias_scan, never freed.
struct of_alias_record {
    list_head link;  // in of_alias_list, in the order of the properties
    const char* alias;
    device_node* node;
    int id;
    char stem[];  // zero-terminated
};

constexpr unsigned OF_PHANDLE_CACHE_SIZE = 128;

ORVEK_C_BEGIN
// Guards the tree's links, the property lists and of_phandle_cache; taken
// with local interrupts disabled, never across a sleep or an allocation.
extern spinlock_t of_tree_lock;
// Serialises property changes and the readers of of_alias_list.
extern mutex of_tree_mutex;
extern list_head of_alias_list;
// Slot (phandle * 0x61C88647) >> 25; slots are overwritten, never cleared.
extern device_node* of_phandle_cache[OF_PHANDLE_CACHE_SIZE];
// The number of nodes of the tree at of_root: a walk that follows phandles
// and takes more steps than this has met a cycle.
extern unsigned int of_tree_nodes;

// Forgets every record of the tree at of_root (the aliases, the console and
// the phandle cache), before a new tree takes its place.
void of_tree_reset();

// --- The tree in sysfs (each a no-op returning 0 before of_core_init) ---
// /sys/firmware/devicetree, or null before of_core_init.
extern kset* devicetree_kset;
extern const kobj_type of_node_ktype;
inline bool of_node_is_attached(const device_node* np) { return kobject_in_sysfs(&np->kobj); }
// Shows the node (a directory under its parent's, "base" for the root)
// with a file for each property: 0 or an error.
int __of_attach_node_sysfs(device_node* np);
void __of_detach_node_sysfs(device_node* np);
// Called with of_tree_mutex held, after the property list changed.
int __of_add_property_sysfs(device_node* np, property* pp);
void __of_remove_property_sysfs(device_node* np, property* prop);
void __of_update_property_sysfs(device_node* np, property* newprop, property* oldprop);

// --- Reserved memory ---
// The regions recorded by the early scan, in scan order until
// fdt_init_reserved_mem sorts them.
extern reserved_mem reserved_mem_table[];
extern int reserved_mem_count;

// The node that holds the DMA translation for np's addresses: the target of
// its "dma-mem" interconnect when it has one, else its tree parent.
device_node* __of_get_dma_parent(const device_node* np);
ORVEK_C_END

}  // namespace orvek
