// The device-tree core's own records: the alias list, the phandle cache and
// the locks that guard the tree.
#pragma once

#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/of.h>
#include <orvek/spinlock.h>

namespace orvek {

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

// The node that holds the DMA translation for np's addresses: the target of
// its "dma-mem" interconnect when it has one, else its tree parent.
device_node* __of_get_dma_parent(const device_node* np);
ORVEK_C_END

}  // namespace orvek
