// The XArray walk state operations (xas_*) and the whole-array calls (xa_*).
//
// Writers hold the array lock; readers rely on release stores into slots and
// `head`, on nodes being freed only after an RCU grace period, and on the
// retry entry left in slots a writer abandons.
#include <orvek/bug.h>
#include <orvek/slab.h>
#include <orvek/xarray.h>

#include "radix_tree_node.h"

namespace orvek {

namespace {

// ---- array flags and marks ------------------------------------------------------

inline void xa_mark_set(xarray* xa, xa_mark_t mark) { xa->flags |= XA_FLAGS_MARK(mark); }
inline void xa_mark_clear(xarray* xa, xa_mark_t mark) { xa->flags &= ~XA_FLAGS_MARK(mark); }

inline void xas_update(xa_state* xas, xa_node* node)
{
    if (xas->update)
        xas->update(node);
}

inline void* set_bounds(xa_state* xas)
{
    xas->node = XAS_BOUNDS;
    return nullptr;
}

inline void xas_set_offset(xa_state* xas) { xas->offset = get_offset(xas->index, xas->node); }

// Moves the index to the start of slot `offset` of the current node.
inline void xas_move_index(xa_state* xas, unsigned long offset)
{
    unsigned shift = xas->node->shift;
    // Clears everything below this node's level of the index, too.
    xas->index &= ~static_cast<unsigned long>(XA_CHUNK_MASK) << shift;
    xas->index += offset << shift;
}

inline void xas_next_offset(xa_state* xas)
{
    xas->offset++;
    xas_move_index(xas, xas->offset);
}

inline void* xa_head_locked(const xarray* xa) { return xa->head; }
inline void* xa_entry_locked(const xa_node* node, unsigned offset) { return node->slots[offset]; }

}  // namespace

namespace {

// The node is unreachable for new readers; free it after a grace period.
void xas_node_free(xa_state* xas, xa_node* node)
{
    node->count = 0;
    node->value_count = 0;
    xas_update(xas, node);
    node->array = XA_RCU_FREE;
    call_rcu(&node->rcu, radix_tree_node_rcu_free);
}

// Allocates a node below the state's node (or for the top when it has none).
xa_node* xas_alloc(xa_state* xas, unsigned shift)
{
    xa_node* parent = xas->node;
    xa_node* node = xas->alloc;

    if (xas_invalid(xas))
        return nullptr;

    if (node) {
        xas->alloc = nullptr;
    } else {
        gfp_t gfp = GFP_NOWAIT | __GFP_NOWARN;
        if (xas->array->flags & XA_FLAGS_ACCOUNT)
            gfp |= __GFP_ACCOUNT;
        node = static_cast<xa_node*>(kmem_cache_alloc_lru(radix_tree_node_cachep, xas->lru, gfp));
        if (!node) {
            xas_set_err(xas, -ENOMEM);
            return nullptr;
        }
    }

    node->offset = 0;
    if (parent) {
        node->offset = xas->offset;
        parent->count++;
        xas_update(xas, parent);
    }
    node->shift = shift;
    node->count = 0;
    node->value_count = 0;
    RCU_INIT_POINTER(node->parent, xas->node);
    node->array = xas->array;
    return node;
}

// ---- walking ---------------------------------------------------------------

// Starts (or resumes) a walk: the entry at the state's position, or the head.
void* xas_start(xa_state* xas)
{
    if (xas_valid(xas))
        return xas_reload(xas);
    if (xas_error(xas))
        return nullptr;

    void* entry = xa_head(xas->array);
    if (!xa_is_node(entry)) {
        if (xas->index)
            return set_bounds(xas);
    } else if ((xas->index >> xa_to_node(entry)->shift) > XA_CHUNK_MASK) {
        return set_bounds(xas);
    }
    xas->node = nullptr;
    return entry;
}

void* xas_descend(xa_state* xas, xa_node* node)
{
    unsigned offset = get_offset(xas->index, node);
    void* entry = xa_entry(node, offset);
    xas->node = node;
    xas->offset = offset;
    return entry;
}

// ---- growing, creating, deleting ---------------------------------------------

// Puts new top nodes above `head` until the tree covers the state's index.
// Returns the shift for the level below which nodes must still be created,
// or -ENOMEM.
int xas_expand(xa_state* xas, void* head)
{
    xarray* xa = xas->array;
    xa_node* node = nullptr;
    unsigned shift = 0;
    unsigned long max = xas->index;

    if (!head) {
        if (max == 0)
            return 0;
        while ((max >> shift) >= XA_CHUNK_SIZE)
            shift += XA_CHUNK_SHIFT;
        return shift + XA_CHUNK_SHIFT;
    }
    if (xa_is_node(head)) {
        node = xa_to_node(head);
        shift = node->shift + XA_CHUNK_SHIFT;
    }
    xas->node = nullptr;

    while (max > max_index(head)) {
        node = xas_alloc(xas, shift);
        if (!node)
            return -ENOMEM;

        node->count = 1;
        if (xa_is_value(head))
            node->value_count = 1;
        RCU_INIT_POINTER(node->slots[0], head);

        // The array-level marks describe the old head, now in slot 0.
        for (xa_mark_t mark = XA_MARK_0; mark <= XA_MARK_MAX; ++mark) {
            if (xa_track_free(xa) && mark == XA_FREE_MARK) {
                node_mark_all(node, XA_FREE_MARK);
                if (!xa_marked(xa, XA_FREE_MARK)) {
                    node_clear_mark(node, 0, XA_FREE_MARK);
                    xa_mark_set(xa, XA_FREE_MARK);
                }
            } else if (xa_marked(xa, mark)) {
                node_set_mark(node, 0, mark);
            }
        }

        if (xa_is_node(head)) {
            xa_to_node(head)->offset = 0;
            rcu_assign_pointer(xa_to_node(head)->parent, node);
        }
        head = xa_mk_node(node);
        rcu_assign_pointer(xa->head, head);
        xas_update(xas, node);
        shift += XA_CHUNK_SHIFT;
    }

    xas->node = node;
    return static_cast<int>(shift);
}

// Creates the path to the state's index and returns the entry there.
// `allow_root`: the entry may live in `head` (index 0, not a node or zero).
void* xas_create(xa_state* xas, bool allow_root)
{
    xarray* xa = xas->array;
    void* entry;
    void** slot;
    xa_node* node = xas->node;
    int shift;

    if (xas_top(node)) {
        entry = xa_head_locked(xa);
        xas->node = nullptr;
        if (!entry && xa_zero_busy(xa))
            entry = XA_ZERO_ENTRY;
        shift = xas_expand(xas, entry);
        if (shift < 0)
            return nullptr;
        if (!shift && !allow_root)
            shift = XA_CHUNK_SHIFT;
        entry = xa_head_locked(xa);
        slot = &xa->head;
    } else if (xas_error(xas)) {
        return nullptr;
    } else if (node) {
        unsigned offset = xas->offset;
        shift = node->shift;
        entry = xa_entry_locked(node, offset);
        slot = &node->slots[offset];
    } else {
        shift = 0;
        entry = xa_head_locked(xa);
        slot = &xa->head;
    }

    // Out of memory, the walk stops where it is: the nodes made so far stay
    // in the tree, so that the retry after xas_nomem starts below them and
    // every pass gets one level further.
    while (shift > 0) {
        shift -= XA_CHUNK_SHIFT;
        if (!entry) {
            node = xas_alloc(xas, static_cast<unsigned>(shift));
            if (!node)
                break;
            if (xa_track_free(xa))
                node_mark_all(node, XA_FREE_MARK);
            rcu_assign_pointer(*slot, xa_mk_node(node));
        } else if (xa_is_node(entry)) {
            node = xa_to_node(entry);
        } else {
            break;
        }
        entry = xas_descend(xas, node);
        slot = &node->slots[xas->offset];
    }
    return entry;
}

// The top node has one entry in slot 0: move it into `head`, level by level.
void xas_shrink(xa_state* xas)
{
    xarray* xa = xas->array;
    xa_node* node = xas->node;

    for (;;) {
        if (node->count != 1)
            break;
        void* entry = xa_entry_locked(node, 0);
        if (!entry)
            break;
        if (!xa_is_node(entry) && node->shift)
            break;
        if (xa_is_zero(entry) && xa_zero_busy(xa))
            entry = nullptr;
        xas->node = XAS_BOUNDS;

        RCU_INIT_POINTER(xa->head, entry);
        if (xa_track_free(xa) && !node_get_mark(node, 0, XA_FREE_MARK))
            xa_mark_clear(xa, XA_FREE_MARK);

        // Readers still inside the old top restart from the head.
        if (!xa_is_node(entry))
            RCU_INIT_POINTER(node->slots[0], XA_RETRY_ENTRY);
        xas_node_free(xas, node);
        if (!xa_is_node(entry))
            break;
        node = xa_to_node(entry);
        node->parent = nullptr;
    }
}

// Frees the state's node and its ancestors while they are empty, then
// shrinks the tree when the walk stopped at the top.
void xas_delete_node(xa_state* xas)
{
    xa_node* node = xas->node;

    for (;;) {
        if (node->count)
            break;
        xa_node* parent = node->parent;
        xas->node = parent;
        xas->offset = node->offset;
        xas_node_free(xas, node);

        if (!parent) {
            xas->array->head = nullptr;
            xas->node = XAS_BOUNDS;
            return;
        }
        parent->slots[xas->offset] = nullptr;
        parent->count--;
        xas_update(xas, parent);
        node = parent;
    }

    if (!node->parent)
        xas_shrink(xas);
}

void update_node(xa_state* xas, xa_node* node, int count, int values)
{
    if (!node || (!count && !values))
        return;
    node->count += count;
    node->value_count += values;
    xas_update(xas, node);
    if (count < 0)
        xas_delete_node(xas);
}

}  // namespace

void* xas_load(xa_state* xas)
{
    void* entry = xas_start(xas);
    while (xa_is_node(entry)) {
        xa_node* node = xa_to_node(entry);
        if (xas->shift > node->shift)
            break;
        entry = xas_descend(xas, node);
        if (node->shift == 0)
            break;
    }
    return entry;
}

void xas_free_nodes(xa_state* xas, xa_node* top)
{
    unsigned offset = 0;
    xa_node* node = top;

    for (;;) {
        void* entry = xa_entry_locked(node, offset);
        if (node->shift && xa_is_node(entry)) {
            node = xa_to_node(entry);
            offset = 0;
            continue;
        }
        if (entry)
            RCU_INIT_POINTER(node->slots[offset], XA_RETRY_ENTRY);
        offset++;
        while (offset == XA_CHUNK_SIZE) {
            xa_node* parent = node->parent;
            offset = node->offset + 1u;
            bool last = node == top;
            xas_node_free(xas, node);
            if (last)
                return;
            node = parent;
        }
    }
}

void xas_create_range(xa_state* xas)
{
    // Every operation has order 0 here: the range is the index itself.
    unsigned long index = xas->index;
    u8 shift = xas->shift;
    u8 sibs = xas->sibs;

    xas_create(xas, true);
    if (xas_error(xas)) {
        xas->index = index;
        xas->shift = shift;
        xas->sibs = sibs;
    }
}

void* xas_store(xa_state* xas, void* entry)
{
    void** slot = &xas->array->head;
    void* first;

    if (entry) {
        bool allow_root = !xa_is_node(entry) && !xa_is_zero(entry);
        first = xas_create(xas, allow_root);
    } else {
        first = xas_load(xas);
    }

    if (xas_invalid(xas))
        return first;
    xa_node* node = xas->node;
    if (first == entry)
        return first;

    if (node)
        slot = &node->slots[xas->offset];
    // A NULL slot never carries a mark (a track-free array marks it free).
    if (!entry)
        xas_init_marks(xas);

    rcu_assign_pointer(*slot, entry);
    if (xa_is_node(first) && (!node || node->shift))
        xas_free_nodes(xas, xa_to_node(first));

    int count = !first - !entry;
    int values = static_cast<int>(xa_is_value(entry)) - static_cast<int>(xa_is_value(first));
    update_node(xas, node, count, values);
    return first;
}

bool xas_get_mark(const xa_state* xas, xa_mark_t mark)
{
    if (xas_invalid(xas))
        return false;
    if (!xas->node)
        return xa_marked(xas->array, mark);
    return node_get_mark(xas->node, xas->offset, mark);
}

void xas_set_mark(const xa_state* xas, xa_mark_t mark)
{
    if (xas_valid(xas))
        mark_set_upwards(xas->array, xas->node, xas->offset, mark);
}

void xas_clear_mark(const xa_state* xas, xa_mark_t mark)
{
    if (xas_valid(xas))
        mark_clear_upwards(xas->array, xas->node, xas->offset, mark);
}

void xas_init_marks(const xa_state* xas)
{
    for (xa_mark_t mark = XA_MARK_0; mark <= XA_MARK_MAX; ++mark) {
        if (xa_track_free(xas->array) && mark == XA_FREE_MARK)
            xas_set_mark(xas, mark);
        else
            xas_clear_mark(xas, mark);
    }
}

void xas_pause(xa_state* xas)
{
    xa_node* node = xas->node;
    if (xas_invalid(xas))
        return;

    xas->node = XAS_RESTART;
    if (node) {
        // On to the first index of the next slot of this node.
        xas->index &= ~0ul << node->shift;
        xas->index += 1ul << node->shift;
    } else {
        xas->index++;
    }
    // Paused at the last index: nothing lies beyond it, and a restart at
    // index 0 would walk the array again.
    if (xas->index == 0)
        xas->node = XAS_BOUNDS;
}

namespace {

// The entry at the state's offset, descending through nodes to `index`.
void* xas_descend_from_offset(xa_state* xas)
{
    for (;;) {
        void* entry = xa_entry(xas->node, xas->offset);
        if (!xa_is_node(entry))
            return entry;
        xas->node = xa_to_node(entry);
        xas_set_offset(xas);
    }
}

}  // namespace

void* __xas_prev(xa_state* xas)
{
    if (!xas_frozen(xas->node))
        xas->index--;
    if (!xas->node)
        return set_bounds(xas);
    if (xas_not_node(xas->node))
        return xas_load(xas);

    if (xas->offset != get_offset(xas->index, xas->node))
        xas->offset--;

    // A u8 offset below 0 wraps to 255.
    while (xas->offset == 255) {
        xas->offset = xas->node->offset - 1;
        xas->node = xa_parent(xas->node);
        if (!xas->node)
            return set_bounds(xas);
    }

    return xas_descend_from_offset(xas);
}

void* __xas_next(xa_state* xas)
{
    if (!xas_frozen(xas->node))
        xas->index++;
    if (!xas->node)
        return set_bounds(xas);
    if (xas_not_node(xas->node))
        return xas_load(xas);

    if (xas->offset != get_offset(xas->index, xas->node))
        xas->offset++;

    while (xas->offset == XA_CHUNK_SIZE) {
        xas->offset = xas->node->offset + 1;
        xas->node = xa_parent(xas->node);
        if (!xas->node)
            return set_bounds(xas);
    }

    return xas_descend_from_offset(xas);
}

void* xas_find(xa_state* xas, unsigned long max)
{
    if (xas_error(xas) || xas->node == XAS_BOUNDS)
        return nullptr;
    if (xas->index > max)
        return set_bounds(xas);

    if (!xas->node) {
        xas->index = 1;
        return set_bounds(xas);
    }
    if (xas->node == XAS_RESTART) {
        void* entry = xas_load(xas);
        if (entry || xas_not_node(xas->node))
            return entry;
    } else if (!xas->node->shift && xas->offset != (xas->index & XA_CHUNK_MASK)) {
        xas->offset = ((xas->index - 1) & XA_CHUNK_MASK) + 1;
    }

    xas_next_offset(xas);

    while (xas->node && xas->index <= max) {
        if (unlikely(xas->offset == XA_CHUNK_SIZE)) {
            xas->offset = xas->node->offset + 1;
            xas->node = xa_parent(xas->node);
            continue;
        }
        void* entry = xa_entry(xas->node, xas->offset);
        if (xa_is_node(entry)) {
            xas->node = xa_to_node(entry);
            xas->offset = 0;
            continue;
        }
        if (entry)
            return entry;
        xas_next_offset(xas);
    }

    if (!xas->node)
        xas->node = XAS_BOUNDS;
    return nullptr;
}

void* xas_find_marked(xa_state* xas, unsigned long max, xa_mark_t mark)
{
    bool advance = true;
    void* entry;

    if (xas_error(xas) || xas->node == XAS_BOUNDS)
        return nullptr;
    if (xas->index > max)
        goto max;

    if (!xas->node) {
        xas->index = 1;
        goto out;
    } else if (xas_top(xas->node)) {
        advance = false;
        entry = xa_head(xas->array);
        xas->node = nullptr;
        if (xas->index > max_index(entry))
            goto out;
        if (!xa_is_node(entry)) {
            if (xa_marked(xas->array, mark))
                return entry;
            xas->index = 1;
            goto out;
        }
        xas->node = xa_to_node(entry);
        xas->offset = xas->index >> xas->node->shift;
    }

    while (xas->index <= max) {
        if (unlikely(xas->offset == XA_CHUNK_SIZE)) {
            xas->offset = xas->node->offset + 1;
            xas->node = xa_parent(xas->node);
            if (!xas->node)
                break;
            advance = false;
            continue;
        }

        unsigned offset = next_marked_slot(xas->node, mark, xas->offset + (advance ? 1u : 0u));
        if (offset > xas->offset) {
            advance = false;
            xas_move_index(xas, offset);
            // The index wrapped past the top, or passed the limit.
            if ((xas->index - 1) >= max)
                goto max;
            xas->offset = offset;
            if (offset == XA_CHUNK_SIZE)
                continue;
        }

        entry = xa_entry(xas->node, xas->offset);
        if (!entry && !(xa_track_free(xas->array) && mark == XA_FREE_MARK)) {
            // A marked empty slot (a writer is between steps): look further.
            advance = true;
            continue;
        }
        if (!xa_is_node(entry))
            return entry;
        xas->node = xa_to_node(entry);
        xas_set_offset(xas);
    }

out:
    if (xas->index > max)
        goto max;
    return set_bounds(xas);
max:
    xas->node = XAS_RESTART;
    return nullptr;
}

void* xas_find_conflict(xa_state* xas)
{
    if (xas_error(xas) || !xas->node)
        return nullptr;
    // One index per operation: only the first call on a fresh state looks.
    if (!xas_top(xas->node))
        return nullptr;

    void* curr = xas_start(xas);
    while (xa_is_node(curr))
        curr = xas_descend(xas, xa_to_node(curr));
    return curr;
}

namespace {

// After an allocation failure, gets one node into `alloc` for the next pass.
// With `drop_lock` the array lock is released, in the form the array's flags
// name, around the (sleeping) allocation.
bool xas_refill(xa_state* xas, gfp_t gfp, bool drop_lock)
{
    if (xas->node != xa_mk_internal(-ENOMEM)) {
        xas_destroy(xas);
        return false;
    }
    if (xas->array->flags & XA_FLAGS_ACCOUNT)
        gfp |= __GFP_ACCOUNT;

    gfp_t lock_type = xas->array->flags & (XA_FLAGS_LOCK_IRQ | XA_FLAGS_LOCK_BH);
    if (drop_lock) {
        if (lock_type == XA_FLAGS_LOCK_IRQ)
            xas_unlock_irq(xas);
        else if (lock_type == XA_FLAGS_LOCK_BH)
            xas_unlock_bh(xas);
        else
            xas_unlock(xas);
    }
    xas->alloc = static_cast<xa_node*>(kmem_cache_alloc_lru(radix_tree_node_cachep, xas->lru, gfp));
    if (drop_lock) {
        if (lock_type == XA_FLAGS_LOCK_IRQ)
            xas_lock_irq(xas);
        else if (lock_type == XA_FLAGS_LOCK_BH)
            xas_lock_bh(xas);
        else
            xas_lock(xas);
    }
    if (!xas->alloc)
        return false;
    xas->alloc->parent = nullptr;
    xas->node = XAS_RESTART;
    return true;
}

}  // namespace

bool xas_nomem(xa_state* xas, gfp_t gfp) { return xas_refill(xas, gfp, false); }

bool __xas_nomem(xa_state* xas, gfp_t gfp) { return xas_refill(xas, gfp, gfpflags_allow_blocking(gfp)); }

void xas_destroy(xa_state* xas)
{
    xa_node* node = xas->alloc;
    if (!node)
        return;
    xas->alloc = nullptr;
    kmem_cache_free(radix_tree_node_cachep, node);
}

// ---- whole-array calls -----------------------------------------------------------

namespace {

// The result of a store: the previous entry (the zero entry reads as NULL),
// or the error entry the state holds.
inline void* xas_result(const xa_state* xas, void* curr)
{
    if (xa_is_zero(curr))
        return nullptr;
    if (xas_error(xas))
        curr = xas->node;
    return curr;
}

}  // namespace

void* xa_load(xarray* xa, unsigned long index)
{
    // The walk of xas_load without a walk state: this is the hottest read.
    // A child's shift is always its parent's less 6, so only the top's is
    // read from memory and each level costs one dependent load.
    rcu_read_guard guard;
    for (;;) {
        void* entry = xa_head(xa);
        if (xa_is_node(entry)) {
            const xa_node* node = xa_to_node(entry);
            unsigned shift = node->shift;
            if ((index >> shift) > XA_CHUNK_MASK)
                return nullptr;
            for (;;) {
                entry = xa_entry(node, (index >> shift) & XA_CHUNK_MASK);
                if (!shift || !xa_is_node(entry))
                    break;
                node = xa_to_node(entry);
                shift -= XA_CHUNK_SHIFT;
            }
        } else if (index) {
            return nullptr;
        }
        // A writer abandoned the slot: start again from the head.
        if (unlikely(xa_is_retry(entry)))
            continue;
        return xa_is_zero(entry) ? nullptr : entry;
    }
}

void* __xa_erase(xarray* xa, unsigned long index)
{
    XA_STATE(xas, xa, index);
    return xas_result(&xas, xas_store(&xas, nullptr));
}

void* xa_erase(xarray* xa, unsigned long index)
{
    xa_lock(xa);
    void* entry = __xa_erase(xa, index);
    xa_unlock(xa);
    return entry;
}

void* __xa_store(xarray* xa, unsigned long index, void* entry, gfp_t gfp)
{
    XA_STATE(xas, xa, index);
    void* curr;

    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return xa_mk_internal(-EINVAL);
    if (xa_track_free(xa) && !entry)
        entry = XA_ZERO_ENTRY;

    do {
        curr = xas_store(&xas, entry);
        if (xa_track_free(xa))
            xas_clear_mark(&xas, XA_FREE_MARK);
    } while (__xas_nomem(&xas, gfp));

    return xas_result(&xas, curr);
}

void* xa_store(xarray* xa, unsigned long index, void* entry, gfp_t gfp)
{
    xa_lock(xa);
    void* curr = __xa_store(xa, index, entry, gfp);
    xa_unlock(xa);
    return curr;
}

void* __xa_cmpxchg(xarray* xa, unsigned long index, void* old, void* entry, gfp_t gfp)
{
    XA_STATE(xas, xa, index);
    void* curr;

    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return xa_mk_internal(-EINVAL);

    do {
        curr = xas_load(&xas);
        if (curr == old) {
            xas_store(&xas, entry);
            if (xa_track_free(xa) && entry && !curr)
                xas_clear_mark(&xas, XA_FREE_MARK);
        }
    } while (__xas_nomem(&xas, gfp));

    return xas_result(&xas, curr);
}

int __xa_insert(xarray* xa, unsigned long index, void* entry, gfp_t gfp)
{
    XA_STATE(xas, xa, index);

    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return -EINVAL;
    if (!entry)
        entry = XA_ZERO_ENTRY;

    do {
        void* curr = xas_load(&xas);
        if (!curr) {
            xas_store(&xas, entry);
            if (xa_track_free(xa))
                xas_clear_mark(&xas, XA_FREE_MARK);
        } else {
            xas_set_err(&xas, -EBUSY);
        }
    } while (__xas_nomem(&xas, gfp));

    return xas_error(&xas);
}

int __xa_alloc(xarray* xa, u32* id, void* entry, xa_limit limit, gfp_t gfp)
{
    XA_STATE(xas, xa, 0);

    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return -EINVAL;
    if (WARN_ON_ONCE(!xa_track_free(xa)))
        return -EINVAL;
    if (!entry)
        entry = XA_ZERO_ENTRY;

    do {
        xas.index = limit.min;
        xas_find_marked(&xas, limit.max, XA_FREE_MARK);
        if (xas.node == XAS_RESTART)
            xas_set_err(&xas, -EBUSY);
        else
            *id = xas.index;
        xas_store(&xas, entry);
        xas_clear_mark(&xas, XA_FREE_MARK);
    } while (__xas_nomem(&xas, gfp));

    return xas_error(&xas);
}

int __xa_alloc_cyclic(xarray* xa, u32* id, void* entry, xa_limit limit, u32* next, gfp_t gfp)
{
    u32 min = limit.min;

    limit.min = max(min, *next);
    int ret = __xa_alloc(xa, id, entry, limit, gfp);
    if ((xa->flags & XA_FLAGS_ALLOC_WRAPPED) && ret == 0) {
        xa->flags &= ~XA_FLAGS_ALLOC_WRAPPED;
        ret = 1;
    }

    if (ret < 0 && limit.min > min) {
        limit.min = min;
        ret = __xa_alloc(xa, id, entry, limit, gfp);
        if (ret == 0)
            ret = 1;
    }

    if (ret >= 0) {
        *next = *id + 1;
        if (*next == 0)
            xa->flags |= XA_FLAGS_ALLOC_WRAPPED;
    }
    return ret;
}

void __xa_set_mark(xarray* xa, unsigned long index, xa_mark_t mark)
{
    XA_STATE(xas, xa, index);
    if (xas_load(&xas))
        xas_set_mark(&xas, mark);
}

void __xa_clear_mark(xarray* xa, unsigned long index, xa_mark_t mark)
{
    XA_STATE(xas, xa, index);
    if (xas_load(&xas))
        xas_clear_mark(&xas, mark);
}

void xa_set_mark(xarray* xa, unsigned long index, xa_mark_t mark)
{
    xa_lock(xa);
    __xa_set_mark(xa, index, mark);
    xa_unlock(xa);
}

void xa_clear_mark(xarray* xa, unsigned long index, xa_mark_t mark)
{
    xa_lock(xa);
    __xa_clear_mark(xa, index, mark);
    xa_unlock(xa);
}

bool xa_get_mark(xarray* xa, unsigned long index, xa_mark_t mark)
{
    XA_STATE(xas, xa, index);
    rcu_read_guard guard;

    void* entry = xas_start(&xas);
    while (xas_get_mark(&xas, mark)) {
        if (!xa_is_node(entry))
            return true;
        entry = xas_descend(&xas, xa_to_node(entry));
    }
    return false;
}

namespace {

void* xas_find_filtered(xa_state* xas, unsigned long max, xa_mark_t filter)
{
    if (filter <= XA_MARK_MAX)
        return xas_find_marked(xas, max, filter);
    return xas_find(xas, max);
}

// The next entry the filter selects, skipping zero entries and restarting
// at retry entries.
void* xa_find_next(xa_state* xas, unsigned long max, xa_mark_t filter)
{
    void* entry;
    do {
        entry = xas_find_filtered(xas, max, filter);
    } while (xas_retry(xas, entry));
    return entry;
}

}  // namespace

void* xa_find(xarray* xa, unsigned long* indexp, unsigned long max, xa_mark_t filter)
{
    XA_STATE(xas, xa, *indexp);
    rcu_read_guard guard;
    void* entry = xa_find_next(&xas, max, filter);
    if (entry)
        *indexp = xas.index;
    return entry;
}

void* xa_find_after(xarray* xa, unsigned long* indexp, unsigned long max, xa_mark_t filter)
{
    if (*indexp == ~0ul)
        return nullptr;
    XA_STATE(xas, xa, *indexp + 1);
    rcu_read_guard guard;
    void* entry = xa_find_next(&xas, max, filter);
    if (entry)
        *indexp = xas.index;
    return entry;
}

unsigned xa_extract(xarray* xa, void** dst, unsigned long start, unsigned long max, unsigned n,
                    xa_mark_t filter)
{
    if (!n)
        return 0;
    XA_STATE(xas, xa, start);
    rcu_read_guard guard;
    unsigned i = 0;
    // The walk steps within a bottom node directly (or with a next-set-bit
    // search over its mark bitmap) and only climbs at the node's end.
    for (void* entry = xas_find_filtered(&xas, max, filter); entry;
         entry = xas_find_filtered(&xas, max, filter)) {
        if (xas_retry(&xas, entry))
            continue;
        dst[i++] = entry;
        if (i == n)
            break;
    }
    return i;
}

void xa_delete_node(xa_node* node, xa_update_node_t update)
{
    // A state aimed at the node's slot in its parent: the store of NULL
    // stops there (its shift is the parent's) and frees the node.
    xa_state xas = {node->array, 0, static_cast<u8>(node->shift + XA_CHUNK_SHIFT), 0, node->offset, 0,
                    node->parent, nullptr, update, nullptr};
    unsigned long index = 0;
    for (xa_node* n = node; n->parent; n = n->parent)
        index |= static_cast<unsigned long>(n->offset) << n->parent->shift;
    xas.index = index;
    xas_store(&xas, nullptr);
}

void xa_destroy(xarray* xa)
{
    XA_STATE(xas, xa, 0);
    unsigned long flags = spin_lock_irqsave(&xa->xa_lock);
    void* entry = xa_head_locked(xa);
    WRITE_ONCE(xa->head, nullptr);
    xa->flags &= ~XA_FLAGS_MARK_MASK;
    if (xa_track_free(xa))
        xa_mark_set(xa, XA_FREE_MARK);
    if (xa_zero_busy(xa))
        xa_mark_clear(xa, XA_FREE_MARK);
    if (xa_is_node(entry))
        xas_free_nodes(&xas, xa_to_node(entry));
    spin_unlock_irqrestore(&xa->xa_lock, flags);
}

}  // namespace orvek
