// Node encodings and helpers shared by the maple tree's source files.
#pragma once

#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/maple_tree.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

// Per-type geometry, indexed by maple_type.
inline constexpr unsigned char mt_slots[] = {MAPLE_NODE_SLOTS, MAPLE_RANGE64_SLOTS, MAPLE_RANGE64_SLOTS,
                                             MAPLE_ARANGE64_SLOTS};
inline constexpr unsigned char mt_pivots[] = {0, MAPLE_RANGE64_SLOTS - 1, MAPLE_RANGE64_SLOTS - 1,
                                              MAPLE_ARANGE64_SLOTS - 1};
inline constexpr unsigned char mt_min_slots[] = {MAPLE_NODE_SLOTS / 2, MAPLE_RANGE64_SLOTS / 2 - 2,
                                                 MAPLE_RANGE64_SLOTS / 2 - 2, MAPLE_ARANGE64_SLOTS / 2 - 1};

// Capacity of the big node that gathers one level of a write: two nodes'
// worth of slots plus the pieces a store adds; gaps for two gap-range nodes
// plus one.
constexpr unsigned MAPLE_BIG_NODE_SLOTS = MAPLE_RANGE64_SLOTS * 2 + 2;
constexpr unsigned MAPLE_BIG_NODE_GAPS = MAPLE_ARANGE64_SLOTS * 2 + 1;

extern kmem_cache* maple_node_cache;

inline unsigned long mt_ul(const void* p) { return reinterpret_cast<unsigned long>(p); }

// A write state for entry over the state's range. Every field is set one by
// one: a zero-filled aggregate would be cleared through a memset call on
// each store.
inline void mas_wr_state_init(ma_wr_state* wr, ma_state* mas, void* entry)
{
    wr->state = mas;
    wr->node = nullptr;
    wr->range_min = 0;
    wr->range_max = 0;
    wr->type = maple_type{};
    wr->end_offset = 0;
    wr->node_end = 0;
    wr->pivots = nullptr;
    wr->slots = nullptr;
    wr->end_pivot = 0;
    wr->entry = entry;
    wr->content = nullptr;
}

inline maple_node* mte_to_node(const maple_enode* e) { return reinterpret_cast<maple_node*>(mt_ul(e) & ~0xfful); }
inline maple_type mte_node_type(const maple_enode* e) { return maple_type((mt_ul(e) >> 3) & 0xf); }
inline bool ma_is_leaf(maple_type t) { return t < maple_range_64; }
inline bool mte_is_leaf(const maple_enode* e) { return ma_is_leaf(mte_node_type(e)); }
inline maple_enode* mt_mk_node(const maple_node* n, maple_type t)
{
    return reinterpret_cast<maple_enode*>(mt_ul(n) | (unsigned long)(t << 3) | 4);
}
inline void* mte_mk_root(const maple_enode* e) { return reinterpret_cast<void*>(mt_ul(e) | 2); }
inline maple_enode* mte_safe_root(const void* root) { return reinterpret_cast<maple_enode*>(mt_ul(root) & ~2ul); }
// A root word names a node as an XArray entry does (xa_is_node): low bits 2, above the first page.
// A slot value of an internal node that names a child.
inline bool mt_is_child(const void* v) { return mt_ul(v) >= 4096 && (mt_ul(v) & 7) == 4; }

inline maple_tree* mte_parent_tree(const maple_node* n)
{
    return reinterpret_cast<maple_tree*>(mt_ul(n->parent) & ~1ul);
}
inline bool ma_is_root(const maple_node* n) { return mt_ul(n->parent) & 1; }
inline bool mte_is_root(const maple_enode* e) { return ma_is_root(mte_to_node(e)); }
inline maple_node* mte_parent(const maple_node* n) { return reinterpret_cast<maple_node*>(mt_ul(n->parent) & ~0xfful); }
inline unsigned mte_parent_slot(const maple_node* n) { return (mt_ul(n->parent) >> 3) & 0x1f; }
inline maple_pnode* mt_mk_parent(const maple_node* parent, unsigned slot)
{
    return reinterpret_cast<maple_pnode*>(mt_ul(parent) | (slot << 3) | 6);
}
inline maple_pnode* mt_mk_root_parent(const maple_tree* mt) { return reinterpret_cast<maple_pnode*>(mt_ul(mt) | 1); }

inline bool ma_dead_node(const maple_node* n)
{
    return reinterpret_cast<const maple_node*>(READ_ONCE(n->parent)) == n;
}
inline bool mte_dead_node(const maple_enode* e) { return ma_dead_node(mte_to_node(e)); }
inline void mte_set_node_dead(maple_node* n)
{
    WRITE_ONCE(n->parent, reinterpret_cast<maple_pnode*>(n));
    smp_wmb();
}

inline unsigned long* ma_pivots(maple_node* n, maple_type t)
{
    switch (t) {
    case maple_arange_64:
        return n->ma64.pivot;
    case maple_range_64:
    case maple_leaf_64:
        return n->mr64.pivot;
    default:
        return nullptr;
    }
}
inline void** ma_slots(maple_node* n, maple_type t)
{
    switch (t) {
    case maple_arange_64:
        return n->ma64.slot;
    case maple_range_64:
    case maple_leaf_64:
        return n->mr64.slot;
    default:
        return n->slot;
    }
}
inline unsigned long* ma_gaps(maple_node* n, maple_type t)
{
    return t == maple_arange_64 ? n->ma64.gap : nullptr;
}
inline maple_metadata* ma_meta(maple_node* n, maple_type t)
{
    return t == maple_arange_64 ? &n->ma64.meta : &n->mr64.meta;
}

// The offset of the node's last used slot.
inline unsigned char ma_data_end(maple_node* n, maple_type t, const unsigned long* pivots, unsigned long max)
{
    if (t == maple_arange_64)
        return READ_ONCE(n->ma64.meta.end);
    unsigned long p30 = READ_ONCE(pivots[MAPLE_RANGE64_SLOTS - 2]);
    if (!p30)
        return READ_ONCE(n->mr64.meta.end);
    if (p30 == max)
        return MAPLE_RANGE64_SLOTS - 2;
    return MAPLE_RANGE64_SLOTS - 1;
}

// The last index covered by slot i of a node whose end is end.
inline unsigned long mas_safe_pivot(const unsigned long* pivots, unsigned i, unsigned end, unsigned long max,
                                    maple_type t)
{
    if (i >= end || i >= mt_pivots[t])
        return max;
    return READ_ONCE(pivots[i]);
}
// For a writer (under the tree's lock): the first offset from from on, below
// end, whose pivot is at least index, or end when there is none (from when
// from is past end). A stepped pointer and a full-width count keep it at a
// load, a compare and the loop's branches per pivot.
inline unsigned char ma_pivot_scan(const unsigned long* pivots, unsigned from, unsigned end, unsigned long index)
{
    const unsigned long* pivot = pivots + from;
    for (unsigned n = from < end ? end - from : 0; n && *pivot < index; --n)
        ++pivot;
    return static_cast<unsigned char>(pivot - pivots);
}
inline unsigned long mas_safe_min(const unsigned long* pivots, unsigned i, unsigned long min)
{
    return i ? READ_ONCE(pivots[i - 1]) + 1 : min;
}

inline bool mt_is_alloc(const maple_tree* mt) { return mt->flags & MT_FLAGS_ALLOC_RANGE; }
inline maple_type mt_internal_type(const maple_tree* mt)
{
    return mt_is_alloc(mt) ? maple_arange_64 : maple_range_64;
}
inline void mt_set_height(maple_tree* mt, unsigned h)
{
    if (h > MAPLE_HEIGHT_MAX)
        BUG();
    mt->flags = (mt->flags & ~MT_FLAGS_HEIGHT_MASK) | (h << MT_FLAGS_HEIGHT_OFFSET);
}

inline void mas_set_err(ma_state* mas, long err) { mas->node = reinterpret_cast<maple_enode*>((err << 2) | 2); }
inline maple_enode* mas_root_locked(ma_state* mas) { return static_cast<maple_enode*>(mas->tree->root); }

// The contents of one level of a write, gathered before they are cut into
// nodes. The gaps share storage with the upper slots: a big node that
// gathers gap-range nodes never holds more than MAPLE_BIG_NODE_GAPS entries.
// end is the offset of the last entry, except right after a copy into the
// big node, which leaves it as the entry count. Only the entries up to the
// end are ever read.
struct ma_big_node {
    unsigned long pivot[MAPLE_BIG_NODE_SLOTS - 1];
    union {
        void* slot[MAPLE_BIG_NODE_SLOTS];
        struct {
            unsigned long padding[MAPLE_BIG_NODE_GAPS];
            unsigned long gap[MAPLE_BIG_NODE_GAPS];
        };
    };
    unsigned char end;
    maple_type type;
};

// Clears a big node for a new level. Nothing reads it beyond its end, so
// only the end needs clearing.
inline void mab_clear(ma_big_node* b)
{
    b->end = 0;
    b->type = maple_dense;
}

// The states a rebuild of several nodes works with: the old nodes on each
// side, followed upwards level by level, the new nodes of the current level
// (a state whose node is the none status stands for no node), and the big
// node of the level.
struct ma_subtree_state {
    ma_state* old_left;
    ma_state* old_right;
    ma_state* new_left;
    ma_state* new_middle;
    ma_state* new_right;
    ma_big_node* big_node;
};

constexpr gfp_t MT_GFP_STORE = GFP_NOWAIT | __GFP_NOWARN;

// Internals shared between the source files.
bool mas_is_enomem(const ma_state* mas);
void mas_push_node(ma_state* mas, maple_node* used);
void mt_destroy_walk(maple_enode* enode, maple_tree* mt, bool free);
void mas_retire_node(ma_state* mas, maple_node* node);
void mas_retire_subtree(ma_state* mas, maple_enode* enode);
unsigned long mas_leaf_max_gap_of(maple_node* n, maple_type t, unsigned long min, unsigned long max);
unsigned long mt_node_max_gap(maple_enode* e, unsigned long min, unsigned long max);
void mas_update_gap_from(maple_tree* mt, maple_enode* e, unsigned long min, unsigned long max);
void* mas_state_walk(ma_state* mas);
void* mas_start(ma_state* mas);
void mas_destroy_rebalance(ma_state* mas);
void* mas_store_entry(ma_state* mas, void* entry);
void mas_insert(ma_state* mas, void* entry);

// Moving a writer's state through the tree (the writer's lock is held, so
// no node dies meanwhile).
void mas_ascend(ma_state* mas);
void mas_descend(ma_state* mas);
unsigned char mas_data_end(const ma_state* mas);
bool mas_prev_sibling(ma_state* mas);
bool mas_next_sibling(ma_state* mas);
void mas_wr_walk_down(ma_state* mas);
bool mas_wr_walk_index(ma_wr_state* wr);
unsigned long mas_max_gap(ma_state* mas);
void mas_update_gap(ma_state* mas);

// The big-node machinery: filling it from a leaf and a store, committing
// it as one node, a split or a rebalance, and the spanning store.
void mas_store_b_node(ma_wr_state* wr, ma_big_node* b, unsigned char offset_end);
// Bulk copies into and within a big node; a copy that would run past one of
// its arrays is reported once per site and cut.
void mas_mab_cp(const ma_state* mas, unsigned first, unsigned last, ma_big_node* b, unsigned pos);
void mab_mas_cp(const ma_big_node* b, unsigned first, unsigned last, ma_state* mas, bool new_max);
void mab_shift_right(ma_big_node* b, unsigned shift);
void mas_commit_b_node(ma_wr_state* wr, ma_big_node* b, unsigned char end);
void mas_spanning_store(ma_wr_state* wr);
void mas_new_root(ma_state* mas, void* entry);
void mas_topiary_replace(ma_state* mas, maple_enode* old_enode);

}  // namespace orvek
