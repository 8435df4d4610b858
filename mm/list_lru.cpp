// Lists of reclaimable objects: one node, one list per node, items added at
// the tail and walked from the head, so the oldest item is met first.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/list_lru.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

// Keeps linked items on a per-node list, with one counter on the list and one on the node, both
// guarded by the node's lock. Adding and deleting change the two together. During a walk the work
// is split: the callback takes an item off through an isolate helper, which lowers the list's
// count, and its return value makes the walk lower the node's. Counting reads without the lock and
// so gives a snapshot.
constexpr int nr_lru_nodes = 1;

list_lru_one* list_lru_from_node(list_lru* lru, int nid) { return &lru->node[nid].lru; }

}  // namespace

int __list_lru_init(list_lru* lru, bool, void*, shrinker*)
{
    lru->node = static_cast<list_lru_node*>(kcalloc(nr_lru_nodes, sizeof(list_lru_node), GFP_KERNEL));
    // The node pointer stays null on failure, so list_lru_destroy may still be called.
    if (!lru->node)
        return -ENOMEM;
    for (int i = 0; i < nr_lru_nodes; ++i) {
        spin_lock_init(&lru->node[i].lock);
        INIT_LIST_HEAD(&lru->node[i].lru.list);
        lru->node[i].lru.nr_items = 0;
        lru->node[i].nr_items = 0;
    }
    return 0;
}

void list_lru_destroy(list_lru* lru)
{
    if (!lru->node)
        return;
    // Only the heads are freed; items still linked would be left pointing into freed memory.
    kfree(lru->node);
    lru->node = nullptr;
}

bool list_lru_add(list_lru* lru, list_head* item)
{
    list_lru_node* nlru = &lru->node[0];
    spin_guard guard(&nlru->lock);
    // An item's links must be initialised before the first add, since an empty link is what marks
    // it as being on no list.
    if (!list_empty(item))
        return false;
    list_add_tail(item, &nlru->lru.list);
    nlru->lru.nr_items++;
    nlru->nr_items++;
    return true;
}

bool list_lru_del(list_lru* lru, list_head* item)
{
    list_lru_node* nlru = &lru->node[0];
    spin_guard guard(&nlru->lock);
    if (list_empty(item))
        return false;
    // Re-initialising the links lets a second delete return false and a later add succeed.
    list_del_init(item);
    nlru->lru.nr_items--;
    nlru->nr_items--;
    return true;
}

// For walk callbacks, which hold the lock already. They must then return LRU_REMOVED or
// LRU_REMOVED_RETRY, or the node's count stays one too high.
void list_lru_isolate(list_lru_one* list, list_head* item)
{
    list_del_init(item);
    list->nr_items--;
}

void list_lru_isolate_move(list_lru_one* list, list_head* item, list_head* head)
{
    // Goes to the front of head, so A then B end up as B, A. The item stays linked, and
    // list_lru_add refuses it until it is unlinked and re-initialised.
    list_move(item, head);
    list->nr_items--;
}

unsigned long list_lru_count_one(list_lru* lru, int nid, mem_cgroup*)
{
    long count = READ_ONCE(list_lru_from_node(lru, nid)->nr_items);
    return count > 0 ? static_cast<unsigned long>(count) : 0;
}

unsigned long list_lru_count_node(list_lru* lru, int nid) { return static_cast<unsigned long>(READ_ONCE(lru->node[nid].nr_items)); }

namespace {

// The walk behind every walk call, with the node's lock held. The item after
// the current one is read before the callback runs, so the callback may take
// the current one off; a callback that dropped the lock restarts the walk.
unsigned long __list_lru_walk_one(list_lru* lru, int nid, list_lru_walk_cb isolate, void* cb_arg,
                                  unsigned long* nr_to_walk)
{
    list_lru_node* nlru = &lru->node[nid];
    list_lru_one* l = &nlru->lru;
    unsigned long isolated = 0;
restart:
    for (list_head *item = l->list.next, *n = item->next; item != &l->list; item = n, n = item->next) {
        if (!*nr_to_walk)
            break;
        // Charged before the callback, so retries use up the budget too and cannot loop forever.
        // With A and B both rotated and a budget of 3, the walk visits A, B, A.
        --*nr_to_walk;
        lru_status ret = isolate(item, l, &nlru->lock, cb_arg);
        switch (ret) {
        case LRU_REMOVED_RETRY:
        case LRU_REMOVED:
            isolated++;
            nlru->nr_items--;
            if (ret == LRU_REMOVED_RETRY)
                goto restart;
            break;
        case LRU_ROTATE:
            list_move_tail(item, &l->list);
            break;
        case LRU_SKIP:
            break;
        case LRU_RETRY:
            goto restart;
        default:
            BUG();
        }
    }
    return isolated;
}

}  // namespace

unsigned long list_lru_walk_one(list_lru* lru, int nid, mem_cgroup*, list_lru_walk_cb isolate, void* cb_arg,
                                unsigned long* nr_to_walk)
{
    list_lru_node* nlru = &lru->node[nid];
    spin_guard guard(&nlru->lock);
    unsigned long ret = __list_lru_walk_one(lru, nid, isolate, cb_arg, nr_to_walk);
    return ret;
}

unsigned long list_lru_walk_one_irq(list_lru* lru, int nid, mem_cgroup*, list_lru_walk_cb isolate,
                                    void* cb_arg, unsigned long* nr_to_walk)
{
    list_lru_node* nlru = &lru->node[nid];
    // Interrupts are off while the callback runs.
    spin_irq_guard guard(&nlru->lock);
    unsigned long ret = __list_lru_walk_one(lru, nid, isolate, cb_arg, nr_to_walk);
    return ret;
}

unsigned long list_lru_walk_node(list_lru* lru, int nid, list_lru_walk_cb isolate, void* cb_arg,
                                 unsigned long* nr_to_walk)
{
    return list_lru_walk_one(lru, nid, nullptr, isolate, cb_arg, nr_to_walk);
}

EXPORT_SYMBOL(list_lru_add);
EXPORT_SYMBOL(list_lru_count_node);
EXPORT_SYMBOL(list_lru_count_one);
EXPORT_SYMBOL(list_lru_del);
EXPORT_SYMBOL(list_lru_destroy);
EXPORT_SYMBOL(__list_lru_init);
EXPORT_SYMBOL(list_lru_isolate);
EXPORT_SYMBOL(list_lru_isolate_move);
EXPORT_SYMBOL(list_lru_walk_node);
EXPORT_SYMBOL(list_lru_walk_one);

}  // namespace orvek
