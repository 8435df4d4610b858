// Lists of reclaimable objects. Each node (one on this build) keeps a list of
// items, oldest first, with its count; a shrinker walks it with an isolate
// callback that decides, item by item, what happens to it. An item is a list
// head embedded in the object; it is on a list when it does not point to
// itself.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

namespace orvek {

struct shrinker;
struct mem_cgroup;

// What an isolate callback did with an item.
enum lru_status : int {
    LRU_REMOVED = 0,        // removed it: counted isolated
    LRU_REMOVED_RETRY = 1,  // removed it and dropped the lock: restart from the head
    LRU_ROTATE = 2,         // move it to the young end
    LRU_SKIP = 3,           // leave it
    LRU_RETRY = 4,          // dropped the lock: restart from the head, nothing counted
};

struct list_lru_one {
    list_head list;
    long nr_items;
};

struct list_lru_node {
    spinlock_t lock;  // guards lru and nr_items
    list_lru_one lru;
    long nr_items;  // the node's total
};

struct list_lru {
    list_lru_node* node;  // one record per node; null before init and after destroy
};

// Called with the node's lock held (passed as `lock`); `list` is the list the
// item is on, for list_lru_isolate and list_lru_isolate_move.
using list_lru_walk_cb = lru_status (*)(list_head* item, list_lru_one* list, spinlock_t* lock, void* cb_arg);

ORVEK_C_BEGIN
// 0 or -ENOMEM. There are no memory groups: memcg_aware and the shrinker
// are accepted and not used.
int __list_lru_init(list_lru* lru, bool memcg_aware, void* key, shrinker* s);
void list_lru_destroy(list_lru* lru);
// Adds the item at the tail of its node's list: false if it was on a list.
bool list_lru_add(list_lru* lru, list_head* item);
// Removes the item: false if it was not on a list.
bool list_lru_del(list_lru* lru, list_head* item);
// The count of the node's list (negative reads as 0) / the node's total.
unsigned long list_lru_count_one(list_lru* lru, int nid, mem_cgroup* memcg);
unsigned long list_lru_count_node(list_lru* lru, int nid);
// Walks at most *nr_to_walk items from the oldest (decrementing it per item)
// and returns the number isolated. The _irq form disables interrupts.
unsigned long list_lru_walk_one(list_lru* lru, int nid, mem_cgroup* memcg, list_lru_walk_cb isolate,
                                void* cb_arg, unsigned long* nr_to_walk);
unsigned long list_lru_walk_one_irq(list_lru* lru, int nid, mem_cgroup* memcg, list_lru_walk_cb isolate,
                                    void* cb_arg, unsigned long* nr_to_walk);
unsigned long list_lru_walk_node(list_lru* lru, int nid, list_lru_walk_cb isolate, void* cb_arg,
                                 unsigned long* nr_to_walk);
// Inside an isolate callback: unlink the item (re-initialised), or move it to
// the head of a private list; both lower the list's count.
void list_lru_isolate(list_lru_one* list, list_head* item);
void list_lru_isolate_move(list_lru_one* list, list_head* item, list_head* head);
ORVEK_C_END

inline int list_lru_init(list_lru* lru) { return __list_lru_init(lru, false, nullptr, nullptr); }
inline unsigned long list_lru_count(list_lru* lru) { return list_lru_count_node(lru, 0); }
inline unsigned long list_lru_walk(list_lru* lru, list_lru_walk_cb isolate, void* cb_arg, unsigned long nr_to_walk)
{
    return list_lru_walk_node(lru, 0, isolate, cb_arg, &nr_to_walk);
}

}  // namespace orvek
