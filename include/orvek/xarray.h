// The XArray: a map from 32-bit indices to pointer-sized entries, kept as a
// 64-way radix tree whose nodes it shares with the radix tree.
//
// Readers walk it without a lock under RCU; writers hold the array's lock and
// nodes are freed only after a grace period. A reader that meets the retry
// entry in a slot restarts its walk. Each slot carries three marks, summarised
// upwards so that a search for marked entries skips whole subtrees.
//
// Entries are one word; the low two bits tell the kind: 00 a pointer (at
// least 4-byte aligned) or NULL, x1 a value entry (an integer of up to 31
// bits), 10 an internal entry (nodes, the retry and zero entries, errors).
// Every entry covers exactly one index in this build.
#pragma once

#include <orvek/bottom_half.h>
#include <orvek/compiler.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/list.h>
#include <orvek/rcupdate.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

#include <cstdint>

namespace orvek {

// ---- entries -----------------------------------------------------------------

// A value entry holding v (at most 31 bits).
inline void* xa_mk_value(unsigned long v) { return reinterpret_cast<void*>((v << 1) | 1); }
inline unsigned long xa_to_value(const void* entry) { return reinterpret_cast<uintptr_t>(entry) >> 1; }
inline bool xa_is_value(const void* entry) { return reinterpret_cast<uintptr_t>(entry) & 1; }

// An internal entry with number n: (n << 2) + 2.
inline void* xa_mk_internal(long n) { return reinterpret_cast<void*>((static_cast<unsigned long>(n) << 2) | 2); }
inline long xa_to_internal(const void* entry) { return static_cast<long>(reinterpret_cast<uintptr_t>(entry)) >> 2; }
inline bool xa_is_internal(const void* entry) { return (reinterpret_cast<uintptr_t>(entry) & 3) == 2; }

// Written into slots a writer abandons: readers restart from the head.
inline void* const XA_RETRY_ENTRY = reinterpret_cast<void*>(0x402);
// Reserves a slot, but reads as NULL.
inline void* const XA_ZERO_ENTRY = reinterpret_cast<void*>(0x406);

inline bool xa_is_retry(const void* entry) { return entry == XA_RETRY_ENTRY; }
inline bool xa_is_zero(const void* entry) { return entry == XA_ZERO_ENTRY; }

// Internal entries up to and including the retry entry are refused by the
// plain store calls.
inline bool xa_is_advanced(const void* entry)
{
    return xa_is_internal(entry) && reinterpret_cast<uintptr_t>(entry) <= 0x402;
}

// Error entries (errno * 4) + 2 for errno -4095..-1, returned but never stored.
inline bool xa_is_err(const void* entry)
{
    return unlikely(xa_is_internal(entry) && reinterpret_cast<uintptr_t>(entry) >= 0xFFFFC006u);
}
// The negative error number held by an error entry, else 0.
inline int xa_err(const void* entry) { return xa_is_err(entry) ? static_cast<int>(xa_to_internal(entry)) : 0; }

struct xa_node;
inline bool xa_is_node(const void* entry)
{
    return xa_is_internal(entry) && reinterpret_cast<uintptr_t>(entry) > 4096;
}
inline xa_node* xa_to_node(const void* entry)
{
    return reinterpret_cast<xa_node*>(reinterpret_cast<uintptr_t>(entry) - 2);
}
inline void* xa_mk_node(const xa_node* node) { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(node) | 2); }

// ---- the array and its nodes ---------------------------------------------------

using xa_mark_t = unsigned;
constexpr xa_mark_t XA_MARK_0 = 0;
constexpr xa_mark_t XA_MARK_1 = 1;
constexpr xa_mark_t XA_MARK_2 = 2;
// As a search filter: every present entry.
constexpr xa_mark_t XA_PRESENT = 8;
constexpr xa_mark_t XA_MARK_MAX = XA_MARK_2;
constexpr xa_mark_t XA_FREE_MARK = XA_MARK_0;
constexpr unsigned XA_MAX_MARKS = 3;

constexpr unsigned XA_CHUNK_SHIFT = 6;
constexpr unsigned XA_CHUNK_SIZE = 1u << XA_CHUNK_SHIFT;
constexpr unsigned XA_CHUNK_MASK = XA_CHUNK_SIZE - 1;
constexpr unsigned XA_MARK_LONGS = XA_CHUNK_SIZE / 32;

constexpr gfp_t XA_FLAGS_LOCK_IRQ{1u << 0};
constexpr gfp_t XA_FLAGS_LOCK_BH{1u << 1};
constexpr gfp_t XA_FLAGS_TRACK_FREE{1u << 2};
constexpr gfp_t XA_FLAGS_ZERO_BUSY{1u << 3};
constexpr gfp_t XA_FLAGS_ALLOC_WRAPPED{1u << 4};
constexpr gfp_t XA_FLAGS_ACCOUNT{1u << 5};
constexpr unsigned XA_FLAGS_MARK_SHIFT = 26;
constexpr gfp_t XA_FLAGS_MARK(xa_mark_t mark) { return gfp_t(1u << (XA_FLAGS_MARK_SHIFT + mark)); }
constexpr gfp_t XA_FLAGS_MARK_MASK{7u << XA_FLAGS_MARK_SHIFT};
// An allocating array: free slots carry mark 0, and at first everything is free.
constexpr gfp_t XA_FLAGS_ALLOC = XA_FLAGS_TRACK_FREE | XA_FLAGS_MARK(XA_FREE_MARK);
// The same, with index 0 never handed out.
constexpr gfp_t XA_FLAGS_ALLOC1 = XA_FLAGS_TRACK_FREE | XA_FLAGS_ZERO_BUSY;

struct xarray {
    [[no_unique_address]] spinlock_t xa_lock;
    gfp_t flags;
    void* head;
};

#define XARRAY_INIT(name, array_flags) {{}, (array_flags), nullptr}
#define DEFINE_XARRAY_FLAGS(name, array_flags) ::orvek::xarray name = XARRAY_INIT(name, array_flags)
#define DEFINE_XARRAY(name) DEFINE_XARRAY_FLAGS(name, ::orvek::gfp_t{})
#define DEFINE_XARRAY_ALLOC(name) DEFINE_XARRAY_FLAGS(name, ::orvek::XA_FLAGS_ALLOC)
#define DEFINE_XARRAY_ALLOC1(name) DEFINE_XARRAY_FLAGS(name, ::orvek::XA_FLAGS_ALLOC1)

// A node of the tree. Slot i covers the indices whose bits from `shift`
// upwards (6 of them) equal i. `count` counts non-empty slots, `value_count`
// the value entries among them. `link` keeps nodes of shadow entries on a
// reclaim list and becomes the RCU callback head when the node is freed.
struct xa_node {
    u8 shift;
    u8 offset;
    u8 count;
    u8 value_count;
    xa_node* parent;
    xarray* array;
    union {
        list_head link;
        rcu_head rcu;
    };
    void* slots[XA_CHUNK_SIZE];
    unsigned long marks[XA_MAX_MARKS][XA_MARK_LONGS];
};
static_assert(sizeof(xa_node) == 4 * 5 + 64 * 4 + 3 * 8);

// The inclusive range from which an allocation may choose an index.
struct xa_limit {
    u32 max;
    u32 min;
};
constexpr xa_limit XA_LIMIT(u32 min, u32 max) { return {max, min}; }
constexpr xa_limit xa_limit_32b = {0xffffffffu, 0};
constexpr xa_limit xa_limit_31b = {0x7fffffffu, 0};
constexpr xa_limit xa_limit_16b = {0xffffu, 0};

inline void xa_init_flags(xarray* xa, gfp_t flags)
{
    spin_lock_init(&xa->xa_lock);
    xa->flags = flags;
    xa->head = nullptr;
}
inline void xa_init(xarray* xa) { xa_init_flags(xa, gfp_t{}); }
inline bool xa_empty(const xarray* xa) { return READ_ONCE(xa->head) == nullptr; }
// Whether any entry carries `mark`.
inline bool xa_marked(const xarray* xa, xa_mark_t mark) { return bool(xa->flags & XA_FLAGS_MARK(mark)); }

inline void xa_lock(xarray* xa) { spin_lock(&xa->xa_lock); }
inline void xa_unlock(xarray* xa) { spin_unlock(&xa->xa_lock); }
inline void xa_lock_bh(xarray* xa) { spin_lock_bh(&xa->xa_lock); }
inline void xa_unlock_bh(xarray* xa) { spin_unlock_bh(&xa->xa_lock); }
inline void xa_lock_irq(xarray* xa) { spin_lock_irq(&xa->xa_lock); }
inline void xa_unlock_irq(xarray* xa) { spin_unlock_irq(&xa->xa_lock); }

// ---- the walk state ----------------------------------------------------------

struct list_lru;
using xa_update_node_t = void (*)(xa_node* node);

// `node` is the current node, or NULL (the entry is `head` itself), or one of
// XAS_BOUNDS (outside the tree, or a walk ran off its end), XAS_RESTART (the
// next operation starts from the head) or an error entry (every later
// operation does nothing until the state is reset).
struct xa_state {
    xarray* array;
    unsigned long index;
    u8 shift;
    u8 sibs;
    u8 offset;
    u8 pad;
    xa_node* node;
    xa_node* alloc;
    xa_update_node_t update;
    list_lru* lru;
};

inline xa_node* const XAS_BOUNDS = reinterpret_cast<xa_node*>(1);
inline xa_node* const XAS_RESTART = reinterpret_cast<xa_node*>(3);

#define XA_STATE(name, xarray_ptr, start_index) \
    ::orvek::xa_state name = {(xarray_ptr), (start_index), 0, 0, 0, 0, ::orvek::XAS_RESTART, nullptr, nullptr, nullptr}

inline int xas_error(const xa_state* xas) { return xa_err(xas->node); }
// Records `err` in the state; every later operation does nothing.
inline void xas_set_err(xa_state* xas, long err) { xas->node = static_cast<xa_node*>(xa_mk_internal(err)); }
// The state is at bounds, restarting, or holds an error.
inline bool xas_invalid(const xa_state* xas) { return reinterpret_cast<uintptr_t>(xas->node) & 3; }
inline bool xas_valid(const xa_state* xas) { return !xas_invalid(xas); }
inline bool xas_is_node(const xa_state* xas) { return xas_valid(xas) && xas->node; }
inline bool xas_not_node(const xa_node* node) { return (reinterpret_cast<uintptr_t>(node) & 3) || !node; }
inline bool xas_frozen(const xa_node* node) { return reinterpret_cast<uintptr_t>(node) & 2; }
inline bool xas_top(const xa_node* node) { return node <= XAS_RESTART; }

inline void xas_reset(xa_state* xas) { xas->node = XAS_RESTART; }
inline void xas_set(xa_state* xas, unsigned long index)
{
    xas->index = index;
    xas->node = XAS_RESTART;
}
inline void xas_set_update(xa_state* xas, xa_update_node_t update) { xas->update = update; }
inline void xas_set_lru(xa_state* xas, list_lru* lru) { xas->lru = lru; }

// Restarts the walk when a reader met the retry entry; true if it did.
inline bool xas_retry(xa_state* xas, const void* entry)
{
    if (xa_is_zero(entry))
        return true;
    if (!xa_is_retry(entry))
        return false;
    xas_reset(xas);
    return true;
}

ORVEK_C_BEGIN
void* xas_load(xa_state* xas);
void* xas_store(xa_state* xas, void* entry);
void xas_create_range(xa_state* xas);
bool xas_get_mark(const xa_state* xas, xa_mark_t mark);
void xas_set_mark(const xa_state* xas, xa_mark_t mark);
void xas_clear_mark(const xa_state* xas, xa_mark_t mark);
void xas_init_marks(const xa_state* xas);
void* xas_find(xa_state* xas, unsigned long max);
void* xas_find_marked(xa_state* xas, unsigned long max, xa_mark_t mark);
void* xas_find_conflict(xa_state* xas);
void* __xas_next(xa_state* xas);
void* __xas_prev(xa_state* xas);
void xas_pause(xa_state* xas);
[[nodiscard]] bool xas_nomem(xa_state* xas, gfp_t gfp);
[[nodiscard]] bool __xas_nomem(xa_state* xas, gfp_t gfp);
void xas_destroy(xa_state* xas);
void xas_free_nodes(xa_state* xas, xa_node* top);

void* xa_load(xarray* xa, unsigned long index);
void* xa_store(xarray* xa, unsigned long index, void* entry, gfp_t gfp);
void* __xa_store(xarray* xa, unsigned long index, void* entry, gfp_t gfp);
void* __xa_cmpxchg(xarray* xa, unsigned long index, void* old, void* entry, gfp_t gfp);
int __xa_insert(xarray* xa, unsigned long index, void* entry, gfp_t gfp);
void* xa_erase(xarray* xa, unsigned long index);
void* __xa_erase(xarray* xa, unsigned long index);
int __xa_alloc(xarray* xa, u32* id, void* entry, xa_limit limit, gfp_t gfp);
int __xa_alloc_cyclic(xarray* xa, u32* id, void* entry, xa_limit limit, u32* next, gfp_t gfp);
void* xa_find(xarray* xa, unsigned long* index, unsigned long max, xa_mark_t filter);
void* xa_find_after(xarray* xa, unsigned long* index, unsigned long max, xa_mark_t filter);
unsigned xa_extract(xarray* xa, void** dst, unsigned long start, unsigned long max, unsigned n,
                    xa_mark_t filter);
bool xa_get_mark(xarray* xa, unsigned long index, xa_mark_t mark);
void xa_set_mark(xarray* xa, unsigned long index, xa_mark_t mark);
void xa_clear_mark(xarray* xa, unsigned long index, xa_mark_t mark);
void __xa_set_mark(xarray* xa, unsigned long index, xa_mark_t mark);
void __xa_clear_mark(xarray* xa, unsigned long index, xa_mark_t mark);
void xa_destroy(xarray* xa);
void xa_delete_node(xa_node* node, xa_update_node_t update);
ORVEK_C_END

// ---- stepping within a node ----------------------------------------------------

inline void* xa_head(const xarray* xa) { return rcu_dereference(xa->head); }
inline void* xa_entry(const xa_node* node, unsigned offset) { return rcu_dereference(node->slots[offset]); }
inline xa_node* xa_parent(const xa_node* node) { return rcu_dereference(node->parent); }

// Walks from the state's node down to `index` again (after a lock was
// dropped, say); restarts from the head when the state is not on a node.
inline void* xas_reload(xa_state* xas)
{
    xa_node* node = xas->node;
    if (!node)
        return xa_head(xas->array);
    return xa_entry(node, xas->offset);
}

// The entry at index + 1, stepping within the current bottom node when it can.
inline void* xas_next(xa_state* xas)
{
    xa_node* node = xas->node;
    if (unlikely(xas_not_node(node) || node->shift || xas->offset == XA_CHUNK_MASK))
        return __xas_next(xas);
    xas->index++;
    xas->offset++;
    return xa_entry(node, xas->offset);
}
// The entry at index - 1, stepping within the current bottom node when it can.
inline void* xas_prev(xa_state* xas)
{
    xa_node* node = xas->node;
    if (unlikely(xas_not_node(node) || node->shift || xas->offset == 0))
        return __xas_prev(xas);
    xas->index--;
    xas->offset--;
    return xa_entry(node, xas->offset);
}

inline void xas_lock(xa_state* xas) { xa_lock(xas->array); }
inline void xas_unlock(xa_state* xas) { xa_unlock(xas->array); }
inline void xas_lock_irq(xa_state* xas) { xa_lock_irq(xas->array); }
inline void xas_unlock_irq(xa_state* xas) { xa_unlock_irq(xas->array); }
inline void xas_lock_bh(xa_state* xas) { xa_lock_bh(xas->array); }
inline void xas_unlock_bh(xa_state* xas) { xa_unlock_bh(xas->array); }

// ---- whole-array calls that take the lock themselves -----------------------------

inline void* xa_cmpxchg(xarray* xa, unsigned long index, void* old, void* entry, gfp_t gfp)
{
    xa_lock(xa);
    void* curr = __xa_cmpxchg(xa, index, old, entry, gfp);
    xa_unlock(xa);
    return curr;
}
[[nodiscard]] inline int xa_insert(xarray* xa, unsigned long index, void* entry, gfp_t gfp)
{
    xa_lock(xa);
    int err = __xa_insert(xa, index, entry, gfp);
    xa_unlock(xa);
    return err;
}
[[nodiscard]] inline int xa_alloc(xarray* xa, u32* id, void* entry, xa_limit limit, gfp_t gfp)
{
    xa_lock(xa);
    int err = __xa_alloc(xa, id, entry, limit, gfp);
    xa_unlock(xa);
    return err;
}
inline int xa_alloc_cyclic(xarray* xa, u32* id, void* entry, xa_limit limit, u32* next, gfp_t gfp)
{
    xa_lock(xa);
    int err = __xa_alloc_cyclic(xa, id, entry, limit, next, gfp);
    xa_unlock(xa);
    return err;
}
// Reserves `index`: it reads as NULL but is not free for allocation.
[[nodiscard]] inline int xa_reserve(xarray* xa, unsigned long index, gfp_t gfp)
{
    return xa_err(xa_cmpxchg(xa, index, nullptr, XA_ZERO_ENTRY, gfp));
}
inline void xa_release(xarray* xa, unsigned long index) { xa_cmpxchg(xa, index, XA_ZERO_ENTRY, nullptr, gfp_t{}); }

}  // namespace orvek

// Iterates over present (or marked) entries from the state's index to `max`.
#define xas_for_each(xas, entry, max) \
    for (entry = ::orvek::xas_find(xas, max); entry; entry = ::orvek::xas_find(xas, max))
#define xas_for_each_marked(xas, entry, max, mark)                       \
    for (entry = ::orvek::xas_find_marked(xas, max, mark); entry;        \
         entry = ::orvek::xas_find_marked(xas, max, mark))
#define xas_for_each_conflict(xas, entry) \
    while ((entry = ::orvek::xas_find_conflict(xas)))

// Iterates over every present entry of the array, index ascending.
#define xa_for_each_range(xa, index, entry, start, last)                         \
    for (index = start, entry = ::orvek::xa_find(xa, &index, last, ::orvek::XA_PRESENT); entry; \
         entry = ::orvek::xa_find_after(xa, &index, last, ::orvek::XA_PRESENT))
#define xa_for_each_start(xa, index, entry, start) xa_for_each_range(xa, index, entry, start, ~0ul)
#define xa_for_each(xa, index, entry) xa_for_each_start(xa, index, entry, 0)
#define xa_for_each_marked(xa, index, entry, filter)                                   \
    for (index = 0, entry = ::orvek::xa_find(xa, &index, ~0ul, filter); entry; \
         entry = ::orvek::xa_find_after(xa, &index, ~0ul, filter))
