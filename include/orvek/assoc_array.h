// Associative array: a radix tree over index keys of any length, read
// under RCU without locks. One writer at a time (the user's lock) prepares
// each change as an edit script, applies it with a few ordered stores and
// frees what it replaced after a grace period. The array never looks at
// objects itself: the five operations tell it about their keys.
//
// Contract: insert, delete, clear and gc run under the user's write lock,
// and an edit script is applied or cancelled before that lock is dropped;
// find and iterate may run under RCU alone. keep() of gc takes its own
// reference on every object it keeps: the old tree drops its references.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr int ASSOC_ARRAY_FAN_OUT = 16;
constexpr int ASSOC_ARRAY_FAN_MASK = ASSOC_ARRAY_FAN_OUT - 1;
constexpr int ASSOC_ARRAY_LEVEL_STEP = 4;
constexpr int ASSOC_ARRAY_LEVEL_STEP_MASK = ASSOC_ARRAY_LEVEL_STEP - 1;
constexpr int ASSOC_ARRAY_KEY_CHUNK_SIZE = 32;
constexpr int ASSOC_ARRAY_KEY_CHUNK_SHIFT = 5;
constexpr int ASSOC_ARRAY_KEY_CHUNK_MASK = ASSOC_ARRAY_KEY_CHUNK_SIZE - 1;

// A tagged pointer: bit 0 clear a leaf (the object itself), bits 1:0 = 01
// a node, 11 a shortcut. Never dereferenced as such.
struct assoc_array_ptr;

struct assoc_array {
    assoc_array_ptr* root;
    unsigned long nr_leaves_on_tree;
};

struct assoc_array_node {
    assoc_array_ptr* back_pointer;
    u8 parent_slot;
    assoc_array_ptr* slots[ASSOC_ARRAY_FAN_OUT];
    unsigned long nr_leaves_on_branch;
};

// Skips levels where a single slot is used. The key words hold the index
// key prefix from the root down to skip_to_level; bits at and above that
// level in the last word are zero.
struct assoc_array_shortcut {
    assoc_array_ptr* back_pointer;
    int parent_slot;
    int skip_to_level;
    assoc_array_ptr* next_node;
    unsigned long index_key[];
};

struct assoc_array_ops {
    // The 32-bit chunk of the index key holding the bit at level.
    unsigned long (*get_key_chunk)(const void* index_key, int level);
    unsigned long (*get_object_key_chunk)(const void* object, int level);
    bool (*compare_object)(const void* object, const void* index_key);
    // The first differing bit, or -1 when the keys are equal.
    int (*diff_objects)(const void* object, const void* index_key);
    void (*free_object)(void* object);
};

struct assoc_array_edit {
    rcu_callback rcu;
    assoc_array* array;
    const assoc_array_ops* ops;
    const assoc_array_ops* ops_for_excised_subtree;
    assoc_array_ptr* leaf;
    assoc_array_ptr** leaf_p;
    assoc_array_ptr* dead_leaf;
    assoc_array_ptr* new_meta[3];
    assoc_array_ptr* excised_meta[1];
    assoc_array_ptr* excised_subtree;
    assoc_array_ptr** set_backpointers[ASSOC_ARRAY_FAN_OUT];
    assoc_array_ptr* set_backpointers_to;
    assoc_array_node* adjust_count_on;
    long adjust_count_by;
    struct {
        assoc_array_ptr** ptr;
        assoc_array_ptr* to;
    } set[2];
    struct {
        u8* p;
        u8 to;
    } set_parent_slot[1];
    u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};

inline void assoc_array_init(assoc_array* array)
{
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}

ORVEK_C_BEGIN
void* assoc_array_find(const assoc_array* array, const assoc_array_ops* ops, const void* index_key);
// Visits every leaf, leaves of a node before its branches; stops at the
// first non-zero result and returns it.
int assoc_array_iterate(const assoc_array* array, int (*iterator)(const void* object, void* data),
                        void* data);
// Scripts: an error pointer (-ENOMEM) on allocation failure.
assoc_array_edit* assoc_array_insert(assoc_array* array, const assoc_array_ops* ops,
                                     const void* index_key, void* object);
void assoc_array_insert_set_object(assoc_array_edit* edit, void* object);
// Null when no object has the key.
assoc_array_edit* assoc_array_delete(assoc_array* array, const assoc_array_ops* ops, const void* index_key);
// Null when the array is already empty.
assoc_array_edit* assoc_array_clear(assoc_array* array, const assoc_array_ops* ops);
void assoc_array_apply_edit(assoc_array_edit* edit);
void assoc_array_cancel_edit(assoc_array_edit* edit);
// Frees the whole tree at once; no reader may remain.
void assoc_array_destroy(assoc_array* array, const assoc_array_ops* ops);
// Rebuilds the tree without the objects keep() rejects: 0 or -ENOMEM (the
// old tree untouched).
int assoc_array_gc(assoc_array* array, const assoc_array_ops* ops, bool (*keep)(void* object, void* data),
                   void* data);
ORVEK_C_END

// Tagged-pointer helpers, for users that walk the tree themselves (the
// keyring search looks for nested keyrings where their keys put them).
inline bool assoc_array_ptr_is_meta(const assoc_array_ptr* x) { return reinterpret_cast<uintptr_t>(x) & 1; }
inline bool assoc_array_ptr_is_leaf(const assoc_array_ptr* x) { return !assoc_array_ptr_is_meta(x); }
inline bool assoc_array_ptr_is_shortcut(const assoc_array_ptr* x) { return reinterpret_cast<uintptr_t>(x) & 2; }
inline bool assoc_array_ptr_is_node(const assoc_array_ptr* x)
{
    return (reinterpret_cast<uintptr_t>(x) & 3) == 1;
}
inline void* assoc_array_ptr_to_leaf(const assoc_array_ptr* x) { return const_cast<assoc_array_ptr*>(x); }
inline assoc_array_node* assoc_array_ptr_to_node(const assoc_array_ptr* x)
{
    return reinterpret_cast<assoc_array_node*>(reinterpret_cast<uintptr_t>(x) & ~uintptr_t(3));
}
inline assoc_array_shortcut* assoc_array_ptr_to_shortcut(const assoc_array_ptr* x)
{
    return reinterpret_cast<assoc_array_shortcut*>(reinterpret_cast<uintptr_t>(x) & ~uintptr_t(3));
}
inline assoc_array_ptr* assoc_array_leaf_to_ptr(const void* p)
{
    return reinterpret_cast<assoc_array_ptr*>(const_cast<void*>(p));
}
inline assoc_array_ptr* assoc_array_node_to_ptr(const assoc_array_node* p)
{
    return reinterpret_cast<assoc_array_ptr*>(reinterpret_cast<uintptr_t>(p) | 1);
}
inline assoc_array_ptr* assoc_array_shortcut_to_ptr(const assoc_array_shortcut* p)
{
    return reinterpret_cast<assoc_array_ptr*>(reinterpret_cast<uintptr_t>(p) | 3);
}

}  // namespace orvek
