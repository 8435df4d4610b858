// Maple tree node allocation: the per-state list of nodes a write may use,
// the retry after a failed allocation, and the retirement of nodes and whole
// subtrees, at once or after an RCU grace period.
#include "maple_tree_internal.h"

namespace orvek {

kmem_cache* maple_node_cache;

bool (*maple_alloc_fail_hook)(size_t count);

namespace {

bool mt_alloc_refused(size_t count)
{
    return maple_alloc_fail_hook && maple_alloc_fail_hook(count);
}

// Nodes are not zeroed here: a node leaves the list only through
// mas_pop_node, which zero-fills it, and the list's own bookkeeping (block
// counts, totals, the chain in slot 0) is written before it is read.
maple_node* mt_alloc_one(gfp_t gfp)
{
    if (mt_alloc_refused(1))
        return nullptr;
    return static_cast<maple_node*>(kmem_cache_alloc(maple_node_cache, gfp));
}

int mt_alloc_bulk(gfp_t gfp, size_t count, void** nodes)
{
    if (mt_alloc_refused(count))
        return 0;
    return kmem_cache_alloc_bulk(maple_node_cache, gfp, count, nodes);
}

void mt_free_one(maple_node* node) { kmem_cache_free(maple_node_cache, node); }

bool mas_alloc_is_request(const ma_state* mas) { return mt_ul(mas->alloc) & 1; }

unsigned long mas_alloc_req(const ma_state* mas)
{
    if (mas_alloc_is_request(mas))
        return mt_ul(mas->alloc) >> 1;
    if (mas->alloc)
        return mas->alloc->request_count;
    return 0;
}

void mas_set_alloc_req(ma_state* mas, unsigned long count)
{
    if (!mas->alloc || mas_alloc_is_request(mas)) {
        mas->alloc = count ? reinterpret_cast<maple_alloc*>((count << 1) | 1) : nullptr;
        return;
    }
    mas->alloc->request_count = (unsigned int)count;
}

// Puts a fresh head block on top of the list.
void mas_new_head(ma_state* mas, maple_alloc* block, unsigned long total)
{
    unsigned long req = mas_alloc_req(mas);
    if (mas->alloc && !mas_alloc_is_request(mas)) {
        block->slot[0] = mas->alloc;
        block->node_count = 1;
    } else {
        block->node_count = 0;
    }
    block->total = total + 1;
    block->request_count = (unsigned int)req;
    mas->alloc = block;
}

}  // namespace

bool mas_is_enomem(const ma_state* mas) { return mas->node == reinterpret_cast<maple_enode*>((-ENOMEM << 2) | 2); }

unsigned long mas_allocated(const ma_state* mas)
{
    if (!mas->alloc || mas_alloc_is_request(mas))
        return 0;
    return mas->alloc->total;
}

void mas_alloc_nodes(ma_state* mas, gfp_t gfp)
{
    unsigned long requested = mas_alloc_req(mas);
    unsigned long allocated = mas_allocated(mas);
    void** slots = nullptr;
    unsigned long max_req = 0;

    if (!requested)
        return;
    mas_set_alloc_req(mas, 0);
    // A preallocated state is normally served from its list alone. Should a
    // write still come up short, the shortfall is allocated rather than let
    // the write run out of nodes halfway; an empty list here means the
    // preallocation was skipped.
    if (mas->flags & MA_STATE_PREALLOC)
        WARN_ON(!allocated && !(mas->flags & MA_STATE_BULK));

    while (requested) {
        maple_alloc* node = mas->alloc;
        if (!allocated || node->node_count == MAPLE_ALLOC_SLOTS) {
            auto* block = reinterpret_cast<maple_alloc*>(mt_alloc_one(gfp));
            if (!block)
                goto nomem;
            mas_new_head(mas, block, allocated);
            allocated++;
            requested--;
            continue;
        }
        // Fill the head's free slots, then the blocks it links, in one
        // bulk request per block.
        while (requested) {
            max_req = min<unsigned long>(requested, MAPLE_ALLOC_SLOTS - node->node_count);
            slots = reinterpret_cast<void**>(&node->slot[node->node_count]);
            if (!mt_alloc_bulk(gfp, max_req, slots)) {
                memset(slots, 0, max_req * sizeof(void*));
                goto nomem;
            }
            if (node->node_count == 0) {
                node->slot[0]->node_count = 0;
                node->slot[0]->request_count = 0;
            }
            node->node_count += (unsigned char)max_req;
            allocated += max_req;
            requested -= max_req;
            mas->alloc->total = allocated;
            node = node->slot[0];
            if (node->node_count == MAPLE_ALLOC_SLOTS)
                break;  // the linked block is full: start a new head
        }
    }
    mas->alloc->total = allocated;
    return;

nomem:
    if (mas->alloc && !mas_alloc_is_request(mas))
        mas->alloc->total = allocated;
    mas_set_alloc_req(mas, requested);
    mas_set_err(mas, -ENOMEM);
}

void mas_node_count_gfp(ma_state* mas, int count, gfp_t gfp)
{
    unsigned long allocated = mas_allocated(mas);
    if (allocated < (unsigned long)count) {
        mas_set_alloc_req(mas, count - allocated);
        mas_alloc_nodes(mas, gfp);
    }
}

namespace {

// Takes one node off the state's list, its contents left as they are.
maple_node* mas_take_node(ma_state* mas)
{
    unsigned long total = mas_allocated(mas);
    unsigned long req = mas_alloc_req(mas);
    maple_alloc* head = mas->alloc;
    maple_node* node;

    if (WARN_ON(!total))
        return nullptr;
    if (total == 1) {
        mas->alloc = nullptr;
        node = reinterpret_cast<maple_node*>(head);
    } else if (head->node_count == 1) {
        mas->alloc = head->slot[0];
        mas->alloc->total = total - 1;
        mas->alloc->request_count = 0;
        node = reinterpret_cast<maple_node*>(head);
    } else {
        head->node_count--;
        node = reinterpret_cast<maple_node*>(head->slot[head->node_count]);
        head->slot[head->node_count] = nullptr;
        head->total--;
    }
    if (req)
        mas_set_alloc_req(mas, req + 1);
    return node;
}

}  // namespace

maple_node* mas_pop_node(ma_state* mas)
{
    maple_node* node = mas_take_node(mas);
    if (node)
        memset(node, 0, sizeof(*node));
    return node;
}

void mas_push_node(ma_state* mas, maple_node* used)
{
    auto* reuse = reinterpret_cast<maple_alloc*>(used);
    unsigned long requested = mas_alloc_req(mas);
    unsigned long count = mas_allocated(mas);
    maple_alloc* head = count ? mas->alloc : nullptr;

    memset(reuse, 0, sizeof(*reuse));
    if (head && head->node_count < MAPLE_ALLOC_SLOTS) {
        // A node in slot 0 is the next block of the chain: it is already an
        // empty block, as it was cleared above.
        head->slot[head->node_count++] = reuse;
        head->total++;
    } else {
        mas_new_head(mas, reuse, count);
    }
    if (requested > 1)
        mas_set_alloc_req(mas, requested - 1);
}

void mas_destroy(ma_state* mas)
{
    if (mas->flags & MA_STATE_REBALANCE) {
        mas_destroy_rebalance(mas);
        mas->flags &= ~MA_STATE_REBALANCE;
    }
    mas->flags &= ~(MA_STATE_BULK | MA_STATE_PREALLOC);

    unsigned long total = mas_allocated(mas);
    while (total) {
        maple_alloc* node = mas->alloc;
        mas->alloc = node->slot[0];
        if (node->node_count > 1) {
            size_t count = node->node_count - 1;
            kmem_cache_free_bulk(maple_node_cache, count, reinterpret_cast<void**>(&node->slot[1]));
            total -= count;
        }
        mt_free_one(reinterpret_cast<maple_node*>(node));
        total--;
    }
    mas->alloc = nullptr;
}

bool mas_nomem(ma_state* mas, gfp_t gfp)
{
    if (likely(!mas_is_enomem(mas))) {
        mas_destroy(mas);
        return false;
    }
    // The tree's lock has no state in this build, so a blocking request
    // may be made with it held.
    const unsigned long before = mas_allocated(mas);
    mas_alloc_nodes(mas, gfp);
    // A failed store uses none of the nodes it holds, so a retry with no
    // more of them would fail the same way: without a node gained, give up
    // with the error kept and the list released.
    if (mas_allocated(mas) <= before) {
        mas_destroy(mas);
        return false;
    }
    mas->node = MAS_START;
    return true;
}

void mt_free_rcu(rcu_head* head) { mt_free_one(container_of(head, maple_node, rcu)); }

void mas_retire_node(ma_state* mas, maple_node* node)
{
    if (mt_in_rcu(mas->tree)) {
        WARN_ON(!ma_dead_node(node));
        call_rcu(&node->rcu, mt_free_rcu);
    } else {
        mas_push_node(mas, node);
    }
}

namespace {

// Marks a node dead, recording what the walk needs to come back to its
// parent and to find its children again after a grace period.
void mt_destroy_prepare(maple_node* node, maple_type type, maple_enode* parent, unsigned slot)
{
    unsigned char len = 0;
    if (!ma_is_leaf(type)) {
        void** slots = ma_slots(node, type);
        while (len < mt_slots[type] && mt_is_child(slots[len]))
            len++;
    }
    node->piv_parent = parent;
    node->parent_slot = (unsigned char)slot;
    node->type = type;
    node->slot_len = len;
    node->parent = reinterpret_cast<maple_pnode*>(node);
}

}  // namespace

// Post-order walk over a subtree without recursion: each dead node keeps the
// way back to its parent.
void mt_destroy_walk(maple_enode* top, maple_tree*, bool free)
{
    maple_node* node = mte_to_node(top);
    maple_type type = mte_node_type(top);

    mt_destroy_prepare(node, type, nullptr, 0);
    for (;;) {
        // Descend through the first unvisited child to a leaf.
        while (!ma_is_leaf(node->type) && node->slot_len) {
            auto* child = static_cast<maple_enode*>(ma_slots(node, node->type)[0]);
            maple_enode* self = mt_mk_node(node, node->type);
            node = mte_to_node(child);
            mt_destroy_prepare(node, mte_node_type(child), self, 0);
        }
        // node is finished: go back up, taking the next sibling.
        for (;;) {
            maple_enode* parent = node->piv_parent;
            unsigned next = node->parent_slot + 1u;
            bool at_top = node == mte_to_node(top);
            if (free)
                mt_free_one(node);
            if (at_top)
                return;
            maple_node* p = mte_to_node(parent);
            if (next < p->slot_len) {
                auto* child = static_cast<maple_enode*>(ma_slots(p, p->type)[next]);
                node = mte_to_node(child);
                mt_destroy_prepare(node, mte_node_type(child), parent, next);
                break;
            }
            node = p;
        }
    }
}

void mt_free_walk(rcu_head* head)
{
    maple_node* node = container_of(head, maple_node, rcu);
    mt_destroy_walk(mt_mk_node(node, node->type), nullptr, true);
}

void mas_retire_subtree(ma_state* mas, maple_enode* enode)
{
    if (mt_in_rcu(mas->tree)) {
        mt_destroy_walk(enode, mas->tree, false);
        call_rcu(&mte_to_node(enode)->rcu, mt_free_walk);
    } else {
        mt_destroy_walk(enode, mas->tree, true);
    }
}

void __mt_destroy(maple_tree* mt)
{
    void* root = mt->root;
    rcu_assign_pointer(mt->root, static_cast<void*>(nullptr));
    if (xa_is_node(root)) {
        maple_enode* enode = mte_safe_root(root);
        if (mt_in_rcu(mt)) {
            mt_destroy_walk(enode, mt, false);
            call_rcu(&mte_to_node(enode)->rcu, mt_free_walk);
        } else {
            mt_destroy_walk(enode, mt, true);
        }
    }
    mt->flags = 0;
}

void mtree_destroy(maple_tree* mt)
{
    mtree_lock(mt);
    __mt_destroy(mt);
    mtree_unlock(mt);
}

// ---- Copying a whole tree ----

namespace {

unsigned long mt_count_nodes(maple_enode* enode)
{
    maple_node* node = mte_to_node(enode);
    maple_type type = mte_node_type(enode);
    unsigned long n = 1;
    if (!ma_is_leaf(type)) {
        void** slots = ma_slots(node, type);
        for (unsigned i = 0; i < mt_slots[type] && mt_is_child(slots[i]); i++)
            n += mt_count_nodes(static_cast<maple_enode*>(slots[i]));
    }
    return n;
}

// Copies the subtree under src into nodes taken from the state's list: each
// node whole, then its parent word and child slots pointed at the copies.
// The list holds enough nodes for the subtree.
maple_enode* mt_copy_subtree(ma_state* mas, maple_enode* src, maple_pnode* parent)
{
    maple_type type = mte_node_type(src);
    maple_node* to = mas_take_node(mas);
    memcpy(to, mte_to_node(src), sizeof(*to));
    to->parent = parent;
    if (!ma_is_leaf(type)) {
        void** slots = ma_slots(to, type);
        for (unsigned i = 0; i < mt_slots[type] && mt_is_child(slots[i]); i++) {
            auto* child = static_cast<maple_enode*>(slots[i]);
            // The child's parent word keeps its slot and tag bits.
            auto* word = reinterpret_cast<maple_pnode*>((mt_ul(mte_to_node(child)->parent) & MAPLE_NODE_MASK) | mt_ul(to));
            slots[i] = mt_copy_subtree(mas, child, word);
        }
    }
    return mt_mk_node(to, type);
}

}  // namespace

int __mt_dup(maple_tree* mt, maple_tree* new_tree, gfp_t gfp)
{
    if (WARN_ON(!mtree_empty(new_tree)))
        return -EINVAL;
    void* root = mt->root;
    if (!xa_is_node(root)) {
        new_tree->root = root;
        return 0;
    }
    maple_enode* top = mte_safe_root(root);
    MA_STATE(mas, new_tree, 0, 0);
    mas_node_count_gfp(&mas, int(mt_count_nodes(top)), gfp);
    if (mas_is_err(&mas)) {
        mas_destroy(&mas);
        return -ENOMEM;
    }
    maple_enode* copy = mt_copy_subtree(&mas, top, mt_mk_root_parent(new_tree));
    mt_set_height(new_tree, mt_height(mt));
    rcu_assign_pointer(new_tree->root, mte_mk_root(copy));
    mas_destroy(&mas);
    return 0;
}

namespace {

// Hands every occupied slot of a subtree, in index order, to visit, which
// returns false to end the walk.
template <typename Visit>
bool mt_visit_subtree(maple_enode* enode, unsigned long max, Visit& visit)
{
    maple_node* node = mte_to_node(enode);
    maple_type type = mte_node_type(enode);
    unsigned long* pivots = ma_pivots(node, type);
    void** slots = ma_slots(node, type);
    unsigned char end = ma_data_end(node, type, pivots, max);
    if (ma_is_leaf(type)) {
        for (unsigned i = 0; i <= end; i++)
            if (slots[i] && !visit(&slots[i]))
                return false;
        return true;
    }
    for (unsigned i = 0; i <= end; i++)
        if (!mt_visit_subtree(static_cast<maple_enode*>(slots[i]), mas_safe_pivot(pivots, i, end, max, type), visit))
            return false;
    return true;
}

}  // namespace

bool mt_visit_slots(maple_tree* mt, bool (*fn)(void** slot, void* data), void* data)
{
    void* root = mt->root;
    if (!root)
        return true;
    if (!xa_is_node(root))
        return fn(&mt->root, data);
    auto visit = [fn, data](void** slot) { return fn(slot, data); };
    return mt_visit_subtree(mte_safe_root(root), ULONG_MAX, visit);
}

void mt_visit_entries(maple_tree* mt, void (*fn)(void* entry, void* data), void* data)
{
    void* root = mt->root;
    if (!root)
        return;
    if (!xa_is_node(root)) {
        fn(root, data);
        return;
    }
    auto visit = [fn, data](void** slot) {
        fn(*slot, data);
        return true;
    };
    mt_visit_subtree(mte_safe_root(root), ULONG_MAX, visit);
}

void mas_replace_entry(ma_state* mas, void* entry)
{
    if (mas_is_ptr(mas)) {
        rcu_assign_pointer(mas->tree->root, entry);
        return;
    }
    maple_node* node = mte_to_node(mas->node);
    rcu_assign_pointer(ma_slots(node, mte_node_type(mas->node))[mas->offset], entry);
}

void mt_clear_entries_from(maple_tree* mt, unsigned long index)
{
    MA_STATE(mas, mt, index, index);
    void* entry = mas_walk(&mas);
    for (;;) {
        if (entry)
            mas_replace_entry(&mas, nullptr);
        if (!mas_is_active(&mas))
            return;
        entry = mas_next(&mas, ULONG_MAX);
        if (!entry)
            return;
    }
}

}  // namespace orvek
