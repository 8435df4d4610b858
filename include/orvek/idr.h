// Small integer identifiers.
//
// An `idr` hands out ids and remembers a pointer for each: a radix tree
// flagged as an IDR (tag 0 marks free indices), shifted by `base`. Writers
// serialise with their own lock; idr_find may run under RCU alone. Callers
// that cannot sleep under their lock call idr_preload first.
//
// An `ida` hands out ids without pointers: 1,024 ids per XArray slot, the
// first 31 of a slot kept inline as a value entry until more are needed.
// It serialises itself with interrupts disabled.
#pragma once

#include <orvek/compiler.h>
#include <orvek/radix-tree.h>

namespace orvek {

struct idr {
    radix_tree idr_rt;
    unsigned base;
    unsigned next;
};

#define IDR_INIT_BASE(name, idr_base) {RADIX_TREE_INIT(name, ::orvek::IDR_RT_MARKER), (idr_base), 0}
#define IDR_INIT(name) IDR_INIT_BASE(name, 0)
#define DEFINE_IDR(name) ::orvek::idr name = IDR_INIT(name)

inline void idr_init_base(idr* idr, unsigned base)
{
    INIT_RADIX_TREE(&idr->idr_rt, IDR_RT_MARKER);
    idr->base = base;
    idr->next = 0;
}
inline void idr_init(idr* idr) { idr_init_base(idr, 0); }
inline bool idr_is_empty(const idr* idr)
{
    return radix_tree_empty(&idr->idr_rt) && radix_tree_tagged(&idr->idr_rt, IDR_FREE);
}
inline unsigned idr_get_cursor(const idr* idr) { return READ_ONCE(idr->next); }
inline void idr_set_cursor(idr* idr, unsigned val) { WRITE_ONCE(idr->next, val); }
inline void idr_preload_end() { preempt_enable(); }

ORVEK_C_BEGIN
[[nodiscard]] int idr_alloc_u32(idr* idr, void* ptr, u32* id, unsigned long max, gfp_t gfp);
int idr_alloc(idr* idr, void* ptr, int start, int end, gfp_t gfp);
int idr_alloc_cyclic(idr* idr, void* ptr, int start, int end, gfp_t gfp);
void* idr_remove(idr* idr, unsigned long id);
void* idr_find(const idr* idr, unsigned long id);
int idr_for_each(const idr* idr, int (*fn)(int id, void* p, void* data), void* data);
void* idr_get_next(idr* idr, int* nextid);
void* idr_get_next_ul(idr* idr, unsigned long* nextid);
void* idr_replace(idr* idr, void* ptr, unsigned long id);
void idr_destroy(idr* idr);
ORVEK_C_END

// ---- ida --------------------------------------------------------------------

constexpr unsigned IDA_CHUNK_SIZE = 128;
constexpr unsigned IDA_BITMAP_LONGS = IDA_CHUNK_SIZE / sizeof(long);
constexpr unsigned IDA_BITMAP_BITS = IDA_BITMAP_LONGS * sizeof(long) * 8;

// 1,024 allocation bits: id bit b in word b/32, bit b mod 32.
struct ida_bitmap {
    unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(ida_bitmap) == 128);

struct ida {
    xarray xa;
};

constexpr gfp_t IDA_INIT_FLAGS = XA_FLAGS_LOCK_IRQ | XA_FLAGS_ALLOC;
#define IDA_INIT(name) {XARRAY_INIT(name, ::orvek::IDA_INIT_FLAGS)}
#define DEFINE_IDA(name) ::orvek::ida name = IDA_INIT(name)

inline void ida_init(ida* ida) { xa_init_flags(&ida->xa, IDA_INIT_FLAGS); }
inline bool ida_is_empty(const ida* ida) { return xa_empty(&ida->xa); }

ORVEK_C_BEGIN
// The lowest free id in [min, max] (max above 2147483647 counts as that),
// or -ENOSPC, -ENOMEM.
int ida_alloc_range(ida* ida, unsigned min, unsigned max, gfp_t gfp);
// Frees `id`; an id above 2147483647 is ignored, one not allocated warns.
void ida_free(ida* ida, unsigned id);
void ida_destroy(ida* ida);
ORVEK_C_END

inline int ida_alloc(ida* ida, gfp_t gfp) { return ida_alloc_range(ida, 0, ~0u, gfp); }
inline int ida_alloc_min(ida* ida, unsigned min, gfp_t gfp) { return ida_alloc_range(ida, min, ~0u, gfp); }
inline int ida_alloc_max(ida* ida, unsigned max, gfp_t gfp) { return ida_alloc_range(ida, 0, max, gfp); }

}  // namespace orvek

#define idr_for_each_entry(idr, entry, id) \
    for (id = 0; ((entry) = ::orvek::idr_get_next(idr, &(id))) != nullptr; id += 1U)
#define idr_for_each_entry_ul(idr, entry, tmp, id)                                               \
    for (tmp = 0, id = 0; ((tmp) <= (id)) && ((entry) = ::orvek::idr_get_next_ul(idr, &(id))) != nullptr; \
         tmp = id, ++id)
