// Internals shared by the XArray and the radix tree: the node cache, the
// node-freeing callback and the per-slot mark (tag) bitmaps.
#pragma once

#include <orvek/slab.h>
#include <orvek/xarray.h>

namespace orvek {

// The "radix_tree_node" cache, created by radix_tree_init.
extern kmem_cache* radix_tree_node_cachep;

ORVEK_C_BEGIN
// Returns a node to the cache after a grace period (the RCU callback).
void radix_tree_node_rcu_free(rcu_head* head);
ORVEK_C_END

// The value of a node's `array` field while it waits for its grace period.
inline xarray* const XA_RCU_FREE = reinterpret_cast<xarray*>(1);

inline bool node_get_mark(const xa_node* node, unsigned offset, xa_mark_t mark)
{
    return (node->marks[mark][offset / 32] >> (offset % 32)) & 1;
}
// Sets the bit; returns whether it was already set.
inline bool node_set_mark(xa_node* node, unsigned offset, xa_mark_t mark)
{
    unsigned long bit = 1ul << (offset % 32);
    unsigned long& word = node->marks[mark][offset / 32];
    bool was = word & bit;
    word |= bit;
    return was;
}
// Clears the bit; returns whether it was set.
inline bool node_clear_mark(xa_node* node, unsigned offset, xa_mark_t mark)
{
    unsigned long bit = 1ul << (offset % 32);
    unsigned long& word = node->marks[mark][offset / 32];
    bool was = word & bit;
    word &= ~bit;
    return was;
}
inline bool node_any_mark(const xa_node* node, xa_mark_t mark)
{
    return node->marks[mark][0] | node->marks[mark][1];
}
inline void node_mark_all(xa_node* node, xa_mark_t mark)
{
    node->marks[mark][0] = ~0ul;
    node->marks[mark][1] = ~0ul;
}

// The first marked slot at or after `from`, or XA_CHUNK_SIZE.
inline unsigned next_marked_slot(const xa_node* node, xa_mark_t mark, unsigned from)
{
    if (from >= XA_CHUNK_SIZE)
        return XA_CHUNK_SIZE;
    u64 bits = (u64{node->marks[mark][1]} << 32) | node->marks[mark][0];
    bits &= ~u64{0} << from;
    return bits ? static_cast<unsigned>(__builtin_ctzll(bits)) : XA_CHUNK_SIZE;
}

// Sets `mark` on a slot and on every ancestor that lacks it, then the
// array-level (root) bit.
inline void mark_set_upwards(xarray* xa, xa_node* node, unsigned offset, xa_mark_t mark)
{
    while (node) {
        if (node_set_mark(node, offset, mark))
            return;
        offset = node->offset;
        node = node->parent;
    }
    xa->flags |= XA_FLAGS_MARK(mark);
}

// Clears `mark` on a slot and upwards while a node has no other slot with
// it, then the array-level (root) bit.
inline void mark_clear_upwards(xarray* xa, xa_node* node, unsigned offset, xa_mark_t mark)
{
    while (node) {
        if (!node_clear_mark(node, offset, mark))
            return;
        if (node_any_mark(node, mark))
            return;
        offset = node->offset;
        node = node->parent;
    }
    xa->flags &= ~XA_FLAGS_MARK(mark);
}

inline unsigned get_offset(unsigned long index, const xa_node* node)
{
    return (index >> node->shift) & XA_CHUNK_MASK;
}

// The largest index the tree under `entry` can hold.
inline unsigned long max_index(const void* entry)
{
    if (!xa_is_node(entry))
        return 0;
    return static_cast<unsigned long>((u64{XA_CHUNK_SIZE} << xa_to_node(entry)->shift) - 1);
}

inline bool xa_track_free(const xarray* xa) { return bool(xa->flags & XA_FLAGS_TRACK_FREE); }
inline bool xa_zero_busy(const xarray* xa) { return bool(xa->flags & XA_FLAGS_ZERO_BUSY); }

}  // namespace orvek
