// The maple tree: a range-indexed B-tree mapping inclusive ranges of unsigned
// 32-bit indices to pointer-sized entries. Every index lies in exactly one
// range; a range without an entry holds NULL. Lock-free readers may walk the
// tree under RCU (when the tree is in RCU mode) while one writer, serialised
// by the tree's lock or by its owner's lock, changes it.
//
// Nodes are 256 bytes, aligned to 256, so node pointers carry their type and
// tags in the low 8 bits. Writers build replacement nodes, link them in with
// one pointer store and free the replaced nodes after a grace period.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/kernel.h>
#include <orvek/rcupdate.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>
#include <orvek/xarray.h>  // internal entries: xa_is_err, xa_err, XA_ZERO_ENTRY

namespace orvek {

// Tree flags.
constexpr unsigned int MT_FLAGS_ALLOC_RANGE = 0x01;  // track free ranges in gap-range nodes
constexpr unsigned int MT_FLAGS_USE_RCU = 0x02;
constexpr unsigned int MT_FLAGS_HEIGHT_OFFSET = 2;
constexpr unsigned int MT_FLAGS_HEIGHT_MASK = 0x7c;
constexpr unsigned int MT_FLAGS_LOCK_MASK = 0x300;
constexpr unsigned int MT_FLAGS_LOCK_EXTERN = 0x300;
constexpr unsigned int MAPLE_HEIGHT_MAX = 31;

// Node geometry.
constexpr unsigned MAPLE_NODE_SLOTS = 63;    // dense
constexpr unsigned MAPLE_RANGE64_SLOTS = 32;  // leaf and range
constexpr unsigned MAPLE_ARANGE64_SLOTS = 21; // gap-range
constexpr unsigned MAPLE_ALLOC_SLOTS = 61;
constexpr unsigned MAPLE_NODE_MASK = 0xff;

enum maple_type : unsigned char {
    maple_dense = 0,
    maple_leaf_64 = 1,
    maple_range_64 = 2,
    maple_arange_64 = 3,
};

struct maple_tree {
    spinlock_t lock;     // the writer's lock, unless the owner's lock serves (MT_FLAGS_LOCK_EXTERN)
    unsigned int flags;  // set at creation; the RCU mode bit changes under the writer's lock
    void* root;          // changed under the writer's lock; read under RCU in RCU mode
};

// Opaque pointer kinds: an encoded node (address | type << 3 | 4) and an
// encoded parent word.
struct maple_enode;
struct maple_pnode;

// The end of a node and the offset of its largest gap, in the node itself.
struct maple_metadata {
    unsigned char end;
    unsigned char gap;
    unsigned char pad[2];
};

struct maple_range64_node {
    maple_pnode* parent;
    unsigned long pivot[MAPLE_RANGE64_SLOTS - 1];
    union {
        void* slot[MAPLE_RANGE64_SLOTS];
        struct {
            void* pad[MAPLE_RANGE64_SLOTS - 1];
            maple_metadata meta;
        };
    };
};

struct maple_arange64_node {
    maple_pnode* parent;
    unsigned long pivot[MAPLE_ARANGE64_SLOTS - 1];
    void* slot[MAPLE_ARANGE64_SLOTS];
    unsigned long gap[MAPLE_ARANGE64_SLOTS];
    maple_metadata meta;
};

// A node reused as a block of the per-state allocation list.
struct maple_alloc {
    unsigned long total;
    unsigned char node_count;
    unsigned int request_count;
    maple_alloc* slot[MAPLE_ALLOC_SLOTS];
};

struct alignas(256) maple_node {
    union {
        struct {
            maple_pnode* parent;
            void* slot[MAPLE_NODE_SLOTS];
        };
        // A dead node: the RCU callback record follows the parent word, and
        // a subtree being destroyed keeps its back-links after it.
        struct {
            void* pad;
            rcu_head rcu;
            maple_enode* piv_parent;
            unsigned char parent_slot;
            maple_type type;
            unsigned char slot_len;
            unsigned int ma_flags;
        };
        maple_range64_node mr64;
        maple_arange64_node ma64;
        maple_alloc alloc;
    };
};
static_assert(sizeof(maple_node) == 256);
static_assert(sizeof(maple_range64_node) == 256 && sizeof(maple_arange64_node) == 256);
static_assert(sizeof(maple_alloc) == 256);
static_assert(offsetof(maple_node, rcu) == sizeof(void*));

// Walk state, owned by the caller.
struct ma_state {
    maple_tree* tree;
    unsigned long index;
    unsigned long last;
    maple_enode* node;
    unsigned long min;
    unsigned long max;
    maple_alloc* alloc;
    unsigned char depth;
    unsigned char offset;
    unsigned char flags;
};

constexpr unsigned char MA_STATE_BULK = 0x1;
constexpr unsigned char MA_STATE_REBALANCE = 0x2;
constexpr unsigned char MA_STATE_PREALLOC = 0x4;

// Status values of ma_state::node; never node addresses.
inline maple_enode* const MAS_START = reinterpret_cast<maple_enode*>(1ul);
inline maple_enode* const MAS_ROOT = reinterpret_cast<maple_enode*>(5ul);
inline maple_enode* const MAS_NONE = reinterpret_cast<maple_enode*>(9ul);
inline maple_enode* const MAS_PAUSE = reinterpret_cast<maple_enode*>(17ul);
inline maple_enode* const MAS_OVERFLOW = reinterpret_cast<maple_enode*>(33ul);
inline maple_enode* const MAS_UNDERFLOW = reinterpret_cast<maple_enode*>(65ul);
constexpr unsigned char MAPLE_OFFSET_NONE = 63;

// The write state of one store, on the writer's stack.
struct ma_wr_state {
    ma_state* state;
    maple_node* node;
    unsigned long range_min;  // the existing range at the state's offset
    unsigned long range_max;
    maple_type type;
    unsigned char end_offset;  // the slot that holds the state's last
    unsigned char node_end;
    unsigned long* pivots;
    void** slots;
    unsigned long end_pivot;  // the last index covered by end_offset's slot
    void* entry;              // the value being written
    void* content;            // the value at the state's offset before the store
};

inline ma_state MA_STATE_INIT(maple_tree* mt, unsigned long first, unsigned long end)
{
    return ma_state{mt, first, end, MAS_START, 0, ULONG_MAX, nullptr, 0, 0, 0};
}
#define MA_STATE(name, mt, first, end) ::orvek::ma_state name = ::orvek::MA_STATE_INIT(mt, first, end)

constexpr maple_tree MTREE_INIT(unsigned int flags) { return maple_tree{{}, flags, nullptr}; }

inline void mt_init_flags(maple_tree* mt, unsigned int flags)
{
    mt->flags = flags;
    rcu_assign_pointer(mt->root, static_cast<void*>(nullptr));
}
inline void mt_init(maple_tree* mt) { mt_init_flags(mt, 0); }
inline bool mtree_empty(const maple_tree* mt) { return mt->root == nullptr; }
inline bool mt_in_rcu(const maple_tree* mt) { return mt->flags & MT_FLAGS_USE_RCU; }
inline bool mt_external_lock(const maple_tree* mt) { return (mt->flags & MT_FLAGS_LOCK_MASK) == MT_FLAGS_LOCK_EXTERN; }
inline unsigned int mt_height(const maple_tree* mt) { return (mt->flags & MT_FLAGS_HEIGHT_MASK) >> MT_FLAGS_HEIGHT_OFFSET; }
inline void mt_set_in_rcu(maple_tree* mt) { mt->flags |= MT_FLAGS_USE_RCU; }
inline void mt_clear_in_rcu(maple_tree* mt) { mt->flags &= ~MT_FLAGS_USE_RCU; }

inline void mtree_lock(maple_tree* mt) { spin_lock(&mt->lock); }
inline void mtree_unlock(maple_tree* mt) { spin_unlock(&mt->lock); }

inline bool mas_is_err(const ma_state* mas) { return xa_is_err(mas->node); }
inline bool mas_is_start(const ma_state* mas) { return mas->node == MAS_START; }
inline bool mas_is_none(const ma_state* mas) { return mas->node == MAS_NONE; }
inline bool mas_is_ptr(const ma_state* mas) { return mas->node == MAS_ROOT; }
inline bool mas_is_paused(const ma_state* mas) { return mas->node == MAS_PAUSE; }
inline bool mas_is_overflow(const ma_state* mas) { return mas->node == MAS_OVERFLOW; }
inline bool mas_is_underflow(const ma_state* mas) { return mas->node == MAS_UNDERFLOW; }
// The state holds a real node (any value of 4096 or more).
inline bool mas_is_active(const ma_state* mas) { return reinterpret_cast<unsigned long>(mas->node) >= 4096 && !mas_is_err(mas); }
inline void mas_reset(ma_state* mas) { mas->node = MAS_START; }
inline void mas_set_range(ma_state* mas, unsigned long start, unsigned long last)
{
    mas->index = start;
    mas->last = last;
    mas->node = MAS_START;
}
inline void mas_set(ma_state* mas, unsigned long index) { mas_set_range(mas, index, index); }

ORVEK_C_BEGIN
void maple_tree_init();

// Reads.
void* mtree_load(maple_tree* mt, unsigned long index);
void* mt_find(maple_tree* mt, unsigned long* index, unsigned long max);
void* mt_find_after(maple_tree* mt, unsigned long* index, unsigned long max);
void* mt_next(maple_tree* mt, unsigned long index, unsigned long max);
void* mt_prev(maple_tree* mt, unsigned long index, unsigned long min);
void* mas_walk(ma_state* mas);
void* mas_find(ma_state* mas, unsigned long max);
void* mas_find_range(ma_state* mas, unsigned long max);
void* mas_find_rev(ma_state* mas, unsigned long min);
void* mas_find_range_rev(ma_state* mas, unsigned long min);
void* mas_next(ma_state* mas, unsigned long max);
void* mas_next_range(ma_state* mas, unsigned long max);
void* mas_prev(ma_state* mas, unsigned long min);
void* mas_prev_range(ma_state* mas, unsigned long min);
void mas_pause(ma_state* mas);
// For a writer holding the tree's lock, with the state active at a leaf: the
// nearest entries before and after the state's slot (either output may be
// null: not wanted). False, with nothing set, when one that is wanted does
// not lie in the same leaf; the caller then steps with mas_prev/mas_next.
bool mas_leaf_neighbours(const ma_state* mas, void** prev, void** next);

// Node allocation for writes.
void mas_node_count_gfp(ma_state* mas, int count, gfp_t gfp);
void mas_alloc_nodes(ma_state* mas, gfp_t gfp);
maple_node* mas_pop_node(ma_state* mas);
bool mas_nomem(ma_state* mas, gfp_t gfp);
[[nodiscard]] int mas_preallocate(ma_state* mas, void* entry, gfp_t gfp);
void mas_destroy(ma_state* mas);
unsigned long mas_allocated(const ma_state* mas);
void mt_free_rcu(rcu_head* head);
void mt_free_walk(rcu_head* head);
void __mt_destroy(maple_tree* mt);
void mtree_destroy(maple_tree* mt);

// Stores and erase. The mas_ forms need the writer's lock held.
void* mas_store(ma_state* mas, void* entry);
[[nodiscard]] int mas_store_gfp(ma_state* mas, void* entry, gfp_t gfp);
void mas_store_prealloc(ma_state* mas, void* entry);
[[nodiscard]] int mtree_store_range(maple_tree* mt, unsigned long index, unsigned long last, void* entry, gfp_t gfp);
[[nodiscard]] int mtree_store(maple_tree* mt, unsigned long index, void* entry, gfp_t gfp);
[[nodiscard]] int mtree_insert_range(maple_tree* mt, unsigned long first, unsigned long last, void* entry, gfp_t gfp);
[[nodiscard]] int mtree_insert(maple_tree* mt, unsigned long index, void* entry, gfp_t gfp);
void* mas_erase(ma_state* mas);
void* mtree_erase(maple_tree* mt, unsigned long index);

// Free-range search and bulk load.
[[nodiscard]] int mas_empty_area(ma_state* mas, unsigned long min, unsigned long max, unsigned long size);
[[nodiscard]] int mas_empty_area_rev(ma_state* mas, unsigned long min, unsigned long max, unsigned long size);
[[nodiscard]] int mtree_alloc_range(maple_tree* mt, unsigned long* startp, void* entry, unsigned long size,
                                    unsigned long min, unsigned long max, gfp_t gfp);
[[nodiscard]] int mtree_alloc_rrange(maple_tree* mt, unsigned long* startp, void* entry, unsigned long size,
                                     unsigned long min, unsigned long max, gfp_t gfp);
[[nodiscard]] int mas_expected_entries(ma_state* mas, unsigned long nr_entries);

// Whole-tree copy. __mt_dup gives the empty new_tree the nodes of mt, copied
// with the same shape, ranges and entries (and mt's height), in one
// allocation request; -ENOMEM leaves new_tree empty. The writer's lock of
// both trees is held, and new_tree is not in RCU mode.
[[nodiscard]] int __mt_dup(maple_tree* mt, maple_tree* new_tree, gfp_t gfp);
// Replaces the entry the state stands at (after a walk, find or next that
// returned it) by another non-null entry over the same range, in place.
void mas_replace_entry(ma_state* mas, void* entry);
// Clears, in place and without allocating, every entry of the range holding
// index and of the ranges after it. The ranges stay as they were (empty
// ones side by side, free-range sizes not updated): only for a tree whose
// next step is its destruction, such as a copy cut short.
void mt_clear_entries_from(maple_tree* mt, unsigned long index);
// Hands every entry of the tree to fn, in index order, reading the nodes
// directly. The writer's lock is held and fn changes nothing in the tree.
void mt_visit_entries(maple_tree* mt, void (*fn)(void* entry, void* data), void* data);
// Hands every entry of the tree to fn, in index order, with the slot that
// holds it, reading the nodes directly; the writer's lock is held. fn may
// put another non-null entry over the same range in that slot
// (mt_replace_slot) and nothing else; it returns false to end the visit,
// which then returns false.
bool mt_visit_slots(maple_tree* mt, bool (*fn)(void** slot, void* data), void* data);
ORVEK_C_END

// Test hook: when set, every node allocation of the tree asks it first and
// fails when it returns true. Only host tests set it.
extern bool (*maple_alloc_fail_hook)(size_t count);

// Puts entry in a slot that mt_visit_slots handed over.
inline void mt_replace_slot(void** slot, void* entry) { rcu_assign_pointer(*slot, entry); }

}  // namespace orvek
