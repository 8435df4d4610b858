// The radix tree: the older interface to the XArray's 64-way tree. A root is
// an `xarray` record and its nodes are `xa_node`s, so both interfaces can be
// used on one tree. Insertions allocate from a per-CPU reserve the caller
// fills beforehand (preload), so they can run where sleeping is not allowed;
// marks are called tags; a tree flagged as an IDR marks free indices with
// tag 0.
//
// Changes are made under the owner's lock; lookups may run under RCU alone
// and restart at the retry entry.
#pragma once

#include <orvek/compiler.h>
#include <orvek/percpu.h>
#include <orvek/xarray.h>

namespace orvek {

using radix_tree = xarray;
using radix_tree_node = xa_node;

constexpr unsigned RADIX_TREE_MAP_SHIFT = XA_CHUNK_SHIFT;
constexpr unsigned RADIX_TREE_MAP_SIZE = XA_CHUNK_SIZE;
constexpr unsigned RADIX_TREE_MAP_MASK = XA_CHUNK_MASK;
constexpr unsigned RADIX_TREE_MAX_TAGS = XA_MAX_MARKS;
constexpr unsigned RADIX_TREE_TAG_LONGS = XA_MARK_LONGS;
constexpr unsigned RADIX_TREE_INDEX_BITS = 32;
constexpr unsigned RADIX_TREE_MAX_PATH = (RADIX_TREE_INDEX_BITS + RADIX_TREE_MAP_SHIFT - 1) / RADIX_TREE_MAP_SHIFT;
// Twice the deepest path, minus one: enough for any single insertion.
constexpr unsigned RADIX_TREE_PRELOAD_SIZE = RADIX_TREE_MAX_PATH * 2 - 1;

constexpr unsigned RADIX_TREE_ENTRY_MASK = 3;
constexpr unsigned RADIX_TREE_INTERNAL_NODE = 2;

// Root flag bits: bit 2 marks an IDR, bits 26-28 are the root tags, and bits
// 4-25 hold the request flags that insertions allocate with.
constexpr gfp_t ROOT_IS_IDR = XA_FLAGS_TRACK_FREE;
constexpr unsigned ROOT_TAG_SHIFT = XA_FLAGS_MARK_SHIFT;
constexpr gfp_t IDR_RT_MARKER = ROOT_IS_IDR | gfp_t{1u << ROOT_TAG_SHIFT};

constexpr unsigned IDR_FREE = 0;

#define RADIX_TREE_INIT(name, mask) XARRAY_INIT(name, mask)
#define RADIX_TREE(name, mask) ::orvek::radix_tree name = RADIX_TREE_INIT(name, mask)
inline void INIT_RADIX_TREE(radix_tree* root, gfp_t mask) { xa_init_flags(root, mask); }

inline bool radix_tree_is_internal_node(const void* ptr)
{
    return (reinterpret_cast<uintptr_t>(ptr) & RADIX_TREE_ENTRY_MASK) == RADIX_TREE_INTERNAL_NODE;
}
inline bool radix_tree_empty(const radix_tree* root) { return root->head == nullptr; }

// The per-CPU node reserve, chained through the nodes' `parent` fields.
struct radix_tree_preloads {
    unsigned nr;
    radix_tree_node* nodes;
};
DECLARE_PER_CPU(radix_tree_preloads, radix_tree_preloads);

// A chunked walk: `index` the current slot's index, `next_index` one past
// the chunk (0 at the end of the index space), `tags` the tag bits from the
// current slot on, `node` the chunk's node (NULL for the root's head).
struct radix_tree_iter {
    unsigned long index;
    unsigned long next_index;
    unsigned long tags;
    radix_tree_node* node;
};

constexpr unsigned RADIX_TREE_ITER_TAG_MASK = 0x0f;
constexpr unsigned RADIX_TREE_ITER_TAGGED = 0x10;
constexpr unsigned RADIX_TREE_ITER_CONTIG = 0x20;

ORVEK_C_BEGIN
void radix_tree_init();
void radix_tree_node_ctor(void* node);
int radix_tree_cpu_dead(unsigned cpu);

int radix_tree_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload(gfp_t gfp_mask);
void idr_preload(gfp_t gfp_mask);

[[nodiscard]] int radix_tree_insert(radix_tree* root, unsigned long index, void* item);
void* __radix_tree_lookup(const radix_tree* root, unsigned long index, radix_tree_node** nodep,
                          void*** slotp);
void* radix_tree_lookup(const radix_tree* root, unsigned long index);
void** radix_tree_lookup_slot(const radix_tree* root, unsigned long index);
void __radix_tree_replace(radix_tree* root, radix_tree_node* node, void** slot, void* item);
void radix_tree_iter_replace(radix_tree* root, const radix_tree_iter* iter, void** slot, void* item);
void radix_tree_replace_slot(radix_tree* root, void** slot, void* item);
void radix_tree_iter_delete(radix_tree* root, radix_tree_iter* iter, void** slot);
void* radix_tree_delete_item(radix_tree* root, unsigned long index, void* item);
void* radix_tree_delete(radix_tree* root, unsigned long index);
unsigned radix_tree_gang_lookup(const radix_tree* root, void** results, unsigned long first_index,
                                unsigned max_items);
void* radix_tree_tag_set(radix_tree* root, unsigned long index, unsigned tag);
void* radix_tree_tag_clear(radix_tree* root, unsigned long index, unsigned tag);
int radix_tree_tag_get(const radix_tree* root, unsigned long index, unsigned tag);
void radix_tree_iter_tag_clear(radix_tree* root, const radix_tree_iter* iter, unsigned tag);
unsigned radix_tree_gang_lookup_tag(const radix_tree* root, void** results, unsigned long first_index,
                                    unsigned max_items, unsigned tag);
unsigned radix_tree_gang_lookup_tag_slot(const radix_tree* root, void*** results,
                                         unsigned long first_index, unsigned max_items, unsigned tag);
int radix_tree_tagged(const radix_tree* root, unsigned tag);
void** radix_tree_iter_resume(void** slot, radix_tree_iter* iter);
void** radix_tree_next_chunk(const radix_tree* root, radix_tree_iter* iter, unsigned flags);

void** idr_get_free(radix_tree* root, radix_tree_iter* iter, gfp_t gfp, unsigned long max);
ORVEK_C_END

// Ends the state a preload call left the caller in.
inline void radix_tree_preload_end() { preempt_enable(); }

inline void* radix_tree_deref_slot(void** slot) { return rcu_dereference(*slot); }
inline void* radix_tree_deref_slot_protected(void** slot) { return *slot; }
// The entry read from a slot is internal: a writer moved it; restart.
inline bool radix_tree_deref_retry(const void* arg) { return unlikely(radix_tree_is_internal_node(arg)); }
inline bool radix_tree_exception(const void* arg) { return unlikely(reinterpret_cast<uintptr_t>(arg) & RADIX_TREE_ENTRY_MASK); }

inline void** radix_tree_iter_init(radix_tree_iter* iter, unsigned long start)
{
    // Leave `index` 0 so the first chunk search starts at `start` even
    // when `start` is 0 (next_index == index would otherwise look wrapped).
    iter->index = 0;
    iter->next_index = start;
    return nullptr;
}

// Makes the walk look at the current index again (a writer moved it).
inline void** radix_tree_iter_retry(radix_tree_iter* iter)
{
    iter->next_index = iter->index;
    iter->tags = 0;
    return nullptr;
}

inline long radix_tree_chunk_size(const radix_tree_iter* iter)
{
    return static_cast<long>(iter->next_index - iter->index);
}

// Steps to the next slot of the current chunk, or NULL at its end.
inline void** radix_tree_next_slot(void** slot, radix_tree_iter* iter, unsigned flags)
{
    if (flags & RADIX_TREE_ITER_TAGGED) {
        iter->tags >>= 1;
        if (unlikely(!iter->tags))
            return nullptr;
        if (likely(iter->tags & 1ul)) {
            iter->index++;
            return slot + 1;
        }
        if (!(flags & RADIX_TREE_ITER_CONTIG)) {
            unsigned offset = static_cast<unsigned>(__builtin_ctzl(iter->tags));
            iter->tags >>= offset++;
            iter->index += offset;
            return slot + offset;
        }
    } else {
        long count = radix_tree_chunk_size(iter);
        while (--count > 0) {
            slot++;
            iter->index++;
            if (likely(*slot))
                return slot;
            if (flags & RADIX_TREE_ITER_CONTIG) {
                // Forbid switching to the next chunk.
                iter->next_index = 0;
                break;
            }
        }
    }
    return nullptr;
}

}  // namespace orvek

#define radix_tree_for_each_slot(slot, root, iter, start)                                      \
    for (slot = ::orvek::radix_tree_iter_init(iter, start);                                    \
         slot || (slot = ::orvek::radix_tree_next_chunk(root, iter, 0));                       \
         slot = ::orvek::radix_tree_next_slot(slot, iter, 0))
#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                                \
    for (slot = ::orvek::radix_tree_iter_init(iter, start);                                     \
         slot || (slot = ::orvek::radix_tree_next_chunk(root, iter, ::orvek::RADIX_TREE_ITER_TAGGED | (tag))); \
         slot = ::orvek::radix_tree_next_slot(slot, iter, ::orvek::RADIX_TREE_ITER_TAGGED | (tag)))
