// Maple tree lookups: walks from the root, forward and backward steps with
// limits, and the start-up of the node cache.
//
// Readers may run without the writer's lock when the tree is in RCU mode.
// They check, after every node and slot read, that the node is not dead, and
// walk again from the root when it is, so that no data of a replaced node is
// ever returned.
#include <orvek/arch/barrier.h>
#include <orvek/init.h>

#include "maple_tree_internal.h"

namespace orvek {

__init void maple_tree_init()
{
    maple_node_cache = kmem_cache_create("maple_node", sizeof(maple_node), sizeof(maple_node), SLAB_PANIC, nullptr);
}

// Reads the root word into the state. Returns the root entry when the tree
// holds one and the state's index is 0.
void* mas_start(ma_state* mas)
{
    for (;;) {
        mas->min = 0;
        mas->max = ULONG_MAX;
        mas->depth = 0;
        mas->offset = 0;
        void* root = rcu_dereference(mas->tree->root);
        if (xa_is_node(root)) {
            mas->node = mte_safe_root(root);
            if (mte_dead_node(mas->node))
                continue;
            return nullptr;
        }
        mas->offset = MAPLE_OFFSET_NONE;
        if (!root) {
            mas->node = MAS_NONE;
            return nullptr;
        }
        mas->node = MAS_ROOT;
        return mas->index ? nullptr : root;
    }
}

namespace {

// Descends from the root node in mas->node to the leaf that holds mas->index.
// Returns false when a dead node was met; the caller starts again.
bool mtree_range_walk(ma_state* mas, void** entry)
{
    maple_enode* next = mas->node;
    unsigned long min = 0, max = ULONG_MAX;
    unsigned char depth = 0;

    for (;;) {
        maple_node* node = mte_to_node(next);
        maple_type type = mte_node_type(next);
        unsigned long* pivots = ma_pivots(node, type);
        void** slots = ma_slots(node, type);
        unsigned char end = ma_data_end(node, type, pivots, max);

        if (end >= mt_slots[type])
            return false;  // only a dead node's metadata can say this
        // The scan steps a pointer with the index in a local, so that a
        // pivot costs a load, a compare and the loop's branches.
        const unsigned long index = mas->index;
        const unsigned long* pivot = pivots;
        for (unsigned n = end; n && READ_ONCE(*pivot) < index; --n)
            ++pivot;
        unsigned char offset = static_cast<unsigned char>(pivot - pivots);
        unsigned long lo = mas_safe_min(pivots, offset, min);
        unsigned long hi = mas_safe_pivot(pivots, offset, end, max, type);
        void* slot = READ_ONCE(slots[offset]);
        smp_rmb();
        if (ma_dead_node(node))
            return false;
        depth++;
        if (ma_is_leaf(type)) {
            mas->node = next;
            mas->offset = offset;
            mas->index = lo;
            mas->last = hi;
            mas->min = min;
            mas->max = max;
            mas->depth = depth;
            *entry = slot;
            return true;
        }
        next = static_cast<maple_enode*>(slot);
        min = lo;
        max = hi;
    }
}

}  // namespace

// Walks from the root to the state's index; handles empty trees and root
// entries. The state ends active at a leaf, or root or none.
void* mas_state_walk(ma_state* mas)
{
    for (;;) {
        mas->node = MAS_START;
        void* entry = mas_start(mas);
        if (mas_is_none(mas)) {
            mas->index = 0;
            mas->last = ULONG_MAX;
            return nullptr;
        }
        if (mas_is_ptr(mas)) {
            if (!mas->index) {
                mas->last = 0;
                return entry;
            }
            mas->index = 1;
            mas->last = ULONG_MAX;
            mas->node = MAS_NONE;
            return nullptr;
        }
        if (mtree_range_walk(mas, &entry))
            return entry;
    }
}

void* mas_walk(ma_state* mas) { return mas_state_walk(mas); }

void* mtree_load(maple_tree* mt, unsigned long index)
{
    MA_STATE(mas, mt, index, index);
    rcu_read_guard guard;
    void* entry = mas_state_walk(&mas);
    if (xa_is_zero(entry))
        return nullptr;
    return entry;
}

namespace {

struct mas_leaf_view {
    maple_node* node;
    maple_type type;
    unsigned long* pivots;
    void** slots;
    unsigned char end;
};

mas_leaf_view mas_view(ma_state* mas)
{
    maple_node* node = mte_to_node(mas->node);
    maple_type type = mte_node_type(mas->node);
    unsigned long* pivots = ma_pivots(node, type);
    return {node, type, pivots, ma_slots(node, type), ma_data_end(node, type, pivots, mas->max)};
}

// Walks again to a saved point after a dead node. False when the tree no
// longer has nodes.
bool mas_rewalk(ma_state* mas, unsigned long point)
{
    mas->index = mas->last = point;
    mas_state_walk(mas);
    return mas_is_active(mas);
}

// Reads the slot at the state's offset. False when its node died meanwhile.
// Only the node and its slots are looked at: the node's end, which a full
// view would compute, is not needed here.
bool mas_slot_live(ma_state* mas, void** entry)
{
    maple_node* node = mte_to_node(mas->node);
    *entry = READ_ONCE(ma_slots(node, mte_node_type(mas->node))[mas->offset]);
    smp_rmb();
    return !ma_dead_node(node);
}

// The next range after the state's range, up to limit. Within one node the
// node's type, pivots and slots are decoded once and only its end is read
// again at each step (a reader may see it grow). The step across a node's
// ranges keeps its position in locals and tests once, after its last read,
// that the node is still live: what a node that died meanwhile gave is
// dropped, and the walk starts again from the last range handed out.
void* mas_next_slot(ma_state* mas, unsigned long limit, bool empty, bool set_overflow)
{
    unsigned long save = mas->last;
    for (;;) {
        if (mas->last >= limit) {
            if (set_overflow)
                mas->node = MAS_OVERFLOW;
            return nullptr;
        }
        mas_leaf_view v = mas_view(mas);
        if (ma_dead_node(v.node)) {
            if (!mas_rewalk(mas, save))
                return nullptr;
            continue;
        }
        if (mas->offset >= v.end) {
            if (mas->max == ULONG_MAX) {
                WARN_ONCE(1, "maple tree: forward step reached the root below its limit\n");
                mas->node = MAS_OVERFLOW;
                return nullptr;
            }
            if (!mas_rewalk(mas, mas->max + 1))
                return nullptr;
            void* entry;
            if (!mas_slot_live(mas, &entry)) {
                if (!mas_rewalk(mas, save))
                    return nullptr;
                continue;
            }
            save = mas->last;
            if (entry || empty)
                return entry;
            continue;
        }
        const unsigned char npivots = mt_pivots[v.type];
        const unsigned long node_max = mas->max;
        unsigned char offset = mas->offset;
        unsigned long index, last = mas->last;
        void* entry;
        for (;;) {
            offset++;
            index = last + 1;
            last = offset < v.end && offset < npivots ? READ_ONCE(v.pivots[offset]) : node_max;
            entry = READ_ONCE(v.slots[offset]);
            if (entry || empty || last >= limit)
                break;
            v.end = ma_data_end(v.node, v.type, v.pivots, node_max);
            if (offset >= v.end)
                break;
        }
        smp_rmb();
        if (ma_dead_node(v.node)) {
            if (!mas_rewalk(mas, save))
                return nullptr;
            continue;
        }
        mas->offset = offset;
        mas->index = index;
        mas->last = last;
        save = last;
        if (entry || empty)
            return entry;
    }
}

// The previous range before the state's range, down to limit.
void* mas_prev_slot(ma_state* mas, unsigned long limit, bool empty, bool set_underflow)
{
    unsigned long save = mas->index;
    for (;;) {
        if (mas->index <= limit) {
            if (set_underflow)
                mas->node = MAS_UNDERFLOW;
            return nullptr;
        }
        mas_leaf_view v = mas_view(mas);
        if (ma_dead_node(v.node)) {
            if (!mas_rewalk(mas, save))
                return nullptr;
            continue;
        }
        if (mas->offset > 0) {
            mas->offset--;
            mas->last = mas->index - 1;
            mas->index = mas_safe_min(v.pivots, mas->offset, mas->min);
        } else {
            if (!mas_rewalk(mas, mas->min - 1))
                return nullptr;
        }
        void* entry;
        if (!mas_slot_live(mas, &entry)) {
            if (!mas_rewalk(mas, save))
                return nullptr;
            continue;
        }
        save = mas->index;
        if (entry || empty)
            return entry;
    }
}

void* mas_next_common(ma_state* mas, unsigned long max, bool empty)
{
    if (mas->last >= max) {
        mas->node = MAS_OVERFLOW;
        return nullptr;
    }
    if (mas_is_active(mas))
        return mas_next_slot(mas, max, empty, true);
    if (mas_is_ptr(mas)) {
        mas->index = 1;
        mas->last = ULONG_MAX;
        mas->node = MAS_NONE;
        return nullptr;
    }
    bool was_underflow = mas_is_underflow(mas);
    bool was_none = mas_is_none(mas);
    void* entry = mas_state_walk(mas);
    if (mas_is_ptr(mas)) {
        // From none at index 0 the state stays on the root entry's range
        // [0, 0]; otherwise nothing follows a root entry.
        if (was_none && !mas->index)
            return nullptr;
        mas->index = 1;
        mas->last = ULONG_MAX;
        mas->node = MAS_NONE;
        return nullptr;
    }
    if (!mas_is_active(mas))
        return nullptr;
    if (was_underflow && entry)
        return entry;
    return mas_next_slot(mas, max, empty, true);
}

// After a backward walk that found a root entry or no node: the root entry
// is what lies before any index above 0.
void* mas_prev_root(ma_state* mas, unsigned long index, unsigned long min)
{
    void* root = rcu_dereference(mas->tree->root);
    if (!index || !root || xa_is_node(root) || min > 0) {
        mas->node = MAS_NONE;
        return nullptr;
    }
    mas->index = mas->last = 0;
    mas->node = MAS_ROOT;
    mas->offset = MAPLE_OFFSET_NONE;
    return root;
}

void* mas_prev_common(ma_state* mas, unsigned long min, bool empty)
{
    if (min >= mas->index) {
        mas->node = MAS_UNDERFLOW;
        return nullptr;
    }
    if (mas_is_active(mas))
        return mas_prev_slot(mas, min, empty, true);
    unsigned long index = mas->index;
    if (mas_is_ptr(mas))
        return mas_prev_root(mas, index, min);
    bool was_overflow = mas_is_overflow(mas);
    void* entry = mas_state_walk(mas);
    if (!mas_is_active(mas))
        return mas_prev_root(mas, index, min);
    if (was_overflow && entry)
        return entry;
    return mas_prev_slot(mas, min, empty, true);
}

void* mas_find_common(ma_state* mas, unsigned long max, bool empty)
{
    if (mas_is_active(mas)) {
        if (mas->last < max)
            return mas_next_slot(mas, max, empty, false);
        return nullptr;
    }
    if (mas_is_paused(mas)) {
        if (mas->last >= max)
            return nullptr;
        mas->index = mas->last = mas->last + 1;
    } else if (mas_is_none(mas)) {
        if (mas->last >= max)
            return nullptr;
        mas->index = mas->last;
    } else if (mas_is_overflow(mas) || mas_is_underflow(mas)) {
        if (mas->index > max) {
            mas->node = MAS_OVERFLOW;
            return nullptr;
        }
    } else if (mas_is_ptr(mas)) {
        mas->index = 1;
        mas->last = ULONG_MAX;
        mas->node = MAS_NONE;
        return nullptr;
    }
    if (mas->index > max)
        return nullptr;
    void* entry = mas_state_walk(mas);
    if (entry)
        return entry;
    if (!mas_is_active(mas))
        return nullptr;
    if (mas->index == max || mas->last >= max)
        return nullptr;
    return mas_next_slot(mas, max, empty, false);
}

void* mas_find_rev_common(ma_state* mas, unsigned long min, bool empty)
{
    if (mas_is_active(mas)) {
        if (mas->index > min)
            return mas_prev_slot(mas, min, empty, false);
        return nullptr;
    }
    if (mas_is_paused(mas)) {
        if (mas->index <= min) {
            mas->node = MAS_NONE;
            return nullptr;
        }
        mas->index = mas->last = mas->index - 1;
    } else if (mas_is_none(mas)) {
        if (mas->index <= min) {
            mas->node = MAS_NONE;
            return nullptr;
        }
        mas->last = mas->index;
    } else if (mas_is_overflow(mas) || mas_is_underflow(mas)) {
        if (mas->last <= min) {
            mas->node = MAS_UNDERFLOW;
            return nullptr;
        }
    } else if (mas_is_ptr(mas)) {
        mas->node = MAS_NONE;
        return nullptr;
    }
    if (mas->index < min)
        return nullptr;
    unsigned long index = mas->index;
    void* entry = mas_state_walk(mas);
    if (entry)
        return entry;
    if (!mas_is_active(mas)) {
        if (!min) {
            mas->index = mas->last = 0;
            mas->node = MAS_ROOT;
            mas->offset = MAPLE_OFFSET_NONE;
            return rcu_dereference(mas->tree->root);
        }
        mas->node = MAS_NONE;
        (void)index;
        return nullptr;
    }
    if (mas->index <= min)
        return nullptr;
    return mas_prev_slot(mas, min, empty, false);
}

}  // namespace

// A state that stands at a range steps on at once.
void* mas_find(ma_state* mas, unsigned long max)
{
    if (likely(mas_is_active(mas)))
        return mas->last < max ? mas_next_slot(mas, max, false, false) : nullptr;
    return mas_find_common(mas, max, false);
}
void* mas_find_range(ma_state* mas, unsigned long max) { return mas_find_common(mas, max, true); }
void* mas_find_rev(ma_state* mas, unsigned long min) { return mas_find_rev_common(mas, min, false); }
void* mas_find_range_rev(ma_state* mas, unsigned long min) { return mas_find_rev_common(mas, min, true); }
void* mas_next(ma_state* mas, unsigned long max) { return mas_next_common(mas, max, false); }
void* mas_next_range(ma_state* mas, unsigned long max) { return mas_next_common(mas, max, true); }
void* mas_prev(ma_state* mas, unsigned long min) { return mas_prev_common(mas, min, false); }
void* mas_prev_range(ma_state* mas, unsigned long min) { return mas_prev_common(mas, min, true); }

void mas_pause(ma_state* mas) { mas->node = MAS_PAUSE; }

namespace {

// The answer of mt_find without a walk state, when one leaf settles it: an
// entry stored at index, or, when the slot at index is empty, the next slot
// of the same leaf (or nothing, when the empty slot reaches max). Returns
// false when the leaf cannot tell (a root entry, a zero entry, the empty
// slot ending the leaf, a dead node met on the way): the caller walks with
// the full state. The reads and dead-node checks are those of
// mtree_range_walk.
bool mt_find_in_leaf(maple_tree* mt, unsigned long index, unsigned long max, void** entry, unsigned long* last)
{
    void* root = rcu_dereference(mt->root);
    if (!xa_is_node(root))
        return false;
    maple_enode* next = mte_safe_root(root);
    unsigned long node_max = ULONG_MAX;
    for (;;) {
        maple_node* node = mte_to_node(next);
        maple_type type = mte_node_type(next);
        unsigned long* pivots = ma_pivots(node, type);
        void** slots = ma_slots(node, type);
        unsigned char end = ma_data_end(node, type, pivots, node_max);
        if (end >= mt_slots[type])
            return false;
        const unsigned long* pivot = pivots;
        for (unsigned n = end; n && READ_ONCE(*pivot) < index; --n)
            ++pivot;
        unsigned offset = unsigned(pivot - pivots);
        unsigned long hi = mas_safe_pivot(pivots, offset, end, node_max, type);
        void* slot = READ_ONCE(slots[offset]);
        if (!ma_is_leaf(type)) {
            smp_rmb();
            if (ma_dead_node(node))
                return false;
            next = static_cast<maple_enode*>(slot);
            node_max = hi;
            continue;
        }
        if (!slot) {
            if (hi >= max) {
                slot = nullptr;  // nothing up to max
            } else if (offset < end) {
                // The next range starts at hi + 1, within max.
                slot = READ_ONCE(slots[offset + 1]);
                if (!slot)
                    return false;
                hi = mas_safe_pivot(pivots, offset + 1, end, node_max, type);
            } else {
                return false;
            }
        }
        smp_rmb();
        if (ma_dead_node(node) || xa_is_zero(slot))
            return false;
        *entry = slot;
        *last = hi;
        return true;
    }
}

}  // namespace

void* mt_find(maple_tree* mt, unsigned long* index, unsigned long max)
{
    if (*index > max)
        return nullptr;
    rcu_read_guard guard;
    // Most look-ups are settled in the leaf that holds the index.
    void* found;
    unsigned long last;
    if (mt_find_in_leaf(mt, *index, max, &found, &last)) {
        if (found)
            *index = last + 1;
        return found;
    }
    MA_STATE(mas, mt, *index, *index);
    void* entry = mas_state_walk(&mas);
    while (!entry || xa_is_zero(entry)) {
        entry = nullptr;
        if (!mas_is_active(&mas) || mas.last >= max)
            break;
        entry = mas_next_slot(&mas, max, false, true);
        if (!mas_is_active(&mas))
            break;
    }
    if (entry && xa_is_zero(entry))
        entry = nullptr;
    if (entry)
        *index = mas.last + 1;
    return entry;
}

void* mt_find_after(maple_tree* mt, unsigned long* index, unsigned long max)
{
    if (!*index)
        return nullptr;
    return mt_find(mt, index, max);
}

void* mt_next(maple_tree* mt, unsigned long index, unsigned long max)
{
    MA_STATE(mas, mt, index, index);
    rcu_read_guard guard;
    return mas_next(&mas, max);
}

void* mt_prev(maple_tree* mt, unsigned long index, unsigned long min)
{
    MA_STATE(mas, mt, index, index);
    rcu_read_guard guard;
    return mas_prev(&mas, min);
}

bool mas_leaf_neighbours(const ma_state* mas, void** prev, void** next)
{
    if (!mas_is_active(mas) || !mte_is_leaf(mas->node))
        return false;
    maple_node* node = mte_to_node(mas->node);
    maple_type type = mte_node_type(mas->node);
    unsigned long* pivots = ma_pivots(node, type);
    void** slots = ma_slots(node, type);
    const unsigned end = ma_data_end(node, type, pivots, mas->max);
    const unsigned off = mas->offset;
    if (off > end)
        return false;
    void* before = nullptr;
    if (prev) {
        // Empty ranges seldom lie side by side: the scan stops at once.
        unsigned i = off;
        while (i && !(before = slots[i - 1]))
            --i;
        if (!before)
            return false;
    }
    void* after = nullptr;
    if (next) {
        unsigned i = off;
        while (i < end && !(after = slots[i + 1]))
            ++i;
        if (!after)
            return false;
    }
    if (prev)
        *prev = before;
    if (next)
        *next = after;
    return true;
}

}  // namespace orvek
