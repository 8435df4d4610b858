// The engine's fast paths, shared by the object engine (slub.cpp) and
// kmalloc (slab_common.cpp) so that kmalloc and kfree run them inline: the
// CPU record's free chain taken or extended with a short interrupt-masked
// compare of (free_head, transaction_id). Everything else is out of line.
#pragma once

#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/irqflags.h>
#include <orvek/memory_poison.h>
#include <orvek/page_alloc.h>
#include <orvek/string.h>

#include "slab.h"

// The free-pointer words inside free (poisoned) slots are the engine's own;
// the memory checker must not see those accesses.
#if defined(ORVEK_SANITIZE_ADDRESS)
#define SLAB_ENGINE_ACCESS __attribute__((no_sanitize_address))
#else
#define SLAB_ENGINE_ACCESS
#endif

namespace orvek {

ORVEK_C_BEGIN
void* ___slab_alloc(kmem_cache* s, gfp_t gfp, int node, slab_cpu_state* c);
void __slab_free(kmem_cache* s, slab_desc* slab, void* head, void* tail, unsigned cnt);
ORVEK_C_END

// ---- Free pointers ----------------------------------------------------------

inline unsigned long freeptr_addr(const kmem_cache* s, const void* object)
{
    return reinterpret_cast<unsigned long>(object) + s->free_pointer_offset;
}

SLAB_ENGINE_ACCESS inline void* get_freepointer(const kmem_cache* s, const void* object)
{
    unsigned long addr = freeptr_addr(s, object);
    u32 stored = *reinterpret_cast<const volatile u32*>(addr);
    return reinterpret_cast<void*>(stored ^ s->freeptr_key ^ swab32(u32(addr)));
}

// Linking a slot to itself is the sign of an object freed twice in a row.
SLAB_ENGINE_ACCESS inline void set_freepointer(const kmem_cache* s, void* object, void* fp)
{
    BUG_ON(object == fp);
    unsigned long addr = freeptr_addr(s, object);
    *reinterpret_cast<volatile u32*>(addr) = u32(reinterpret_cast<unsigned long>(fp)) ^ s->freeptr_key ^
                                            swab32(u32(addr));
}

SLAB_ENGINE_ACCESS inline void clear_freepointer_word(const kmem_cache* s, void* object)
{
    *reinterpret_cast<volatile u32*>(freeptr_addr(s, object)) = 0;
}

// ---- Poisoning of free slots for the memory checker ---------------------------

// Objects of caches whose memory stays valid for RCU readers keep being
// readable while free.
inline bool slab_poisons(const kmem_cache* s) { return !(s->flags & CACHE_DESTROY_BY_RCU); }

inline void poison_object(const kmem_cache* s, void* object)
{
    if (slab_poisons(s))
        arch_poison_memory(object, s->size);
}

inline void unpoison_object(const kmem_cache* s, void* object)
{
    if (slab_poisons(s))
        arch_unpoison_memory(object, s->size);
}

// The memory-initialisation rules of an allocation (the free-pointer word
// cleared under init_on_free, the object zeroed under init_on_alloc or for
// __GFP_ZERO); out of line, as they are off in the common case. Both return
// the object, so that the fast path ends in a jump rather than a call.
void* slab_post_alloc_init(kmem_cache* s, void* object, gfp_t gfp);

[[gnu::always_inline]] inline void* post_alloc(kmem_cache* s, void* object, gfp_t gfp)
{
    unpoison_object(s, object);
    if (unlikely(init_on_alloc || init_on_free || (gfp & __GFP_ZERO)))
        return slab_post_alloc_init(s, object, gfp);
    return object;
}

// The allocation fast path below tries once and leaves everything else (a
// CPU chain to refill, an interrupt that used the CPU record in between) to
// this loop, which starts over from reading the transaction id.
void* slab_alloc_loop(kmem_cache* s, gfp_t gfp, int node);

// Allocation: take the head of the CPU chain with a masked compare of
// (free_head, transaction_id). The request flags meet the global allowed
// mask only where they matter: for a new slab and the initialisation rules.
[[gnu::always_inline]] inline void* slab_alloc_node(kmem_cache* s, gfp_t gfp, int node)
{
    if (unlikely(!s || should_failslab(s, gfp)))
        return nullptr;
    slab_cpu_state* c = s->cpu_state;
    unsigned long tid = READ_ONCE(c->transaction_id);
    barrier();
    void* object = READ_ONCE(c->free_head);
    slab_desc* slab = READ_ONCE(c->current_slab);
    if (unlikely(!object || !slab))
        return slab_alloc_loop(s, gfp, node);
    void* next = get_freepointer(s, object);
    unsigned long flags = local_irq_save();
    if (unlikely(c->free_head != object || c->transaction_id != tid)) {
        local_irq_restore(flags);
        return slab_alloc_loop(s, gfp, node);
    }
    c->free_head = next;
    c->transaction_id = tid + 1;
    local_irq_restore(flags);
    return post_alloc(s, object, gfp);
}

inline void init_on_free_clear(kmem_cache* s, void* object)
{
    if (unlikely(init_on_free) && !s->ctor && !(s->flags & CACHE_DESTROY_BY_RCU)) {
        memset(object, 0, s->object_size);
        if (s->size > s->meta_offset)
            memset(static_cast<char*>(object) + s->meta_offset, 0, s->size - s->meta_offset);
    }
}

// Free onto the CPU chain. The transaction id changes with every change of
// the CPU record, the current slab included, so the masked compare of
// (free_head, transaction_id) also proves that the slab is still the CPU's.
[[gnu::always_inline]] inline void do_slab_free(kmem_cache* s, slab_desc* slab, void* head, void* tail, unsigned cnt)
{
    slab_cpu_state* c = s->cpu_state;
    for (;;) {
        unsigned long tid = READ_ONCE(c->transaction_id);
        barrier();
        if (unlikely(READ_ONCE(c->current_slab) != slab)) {
            __slab_free(s, slab, head, tail, cnt);
            return;
        }
        void* fh = READ_ONCE(c->free_head);
        set_freepointer(s, tail, fh);
        unsigned long flags = local_irq_save();
        if (likely(c->free_head == fh && c->transaction_id == tid)) {
            c->free_head = head;
            c->transaction_id = tid + 1;
            local_irq_restore(flags);
            return;
        }
        local_irq_restore(flags);
    }
}

// One attempt at freeing x (already cleared and poisoned as the free path
// asks): onto the CPU chain, or to its slab when that is not the CPU's.
// False when an interrupt used the CPU record in between; the caller must
// then take the full free path (x's free-pointer word may have been
// written, nothing else has changed).
[[gnu::always_inline]] inline bool slab_free_fast(kmem_cache* s, slab_desc* slab, void* x)
{
    slab_cpu_state* c = s->cpu_state;
    unsigned long tid = READ_ONCE(c->transaction_id);
    barrier();
    if (unlikely(READ_ONCE(c->current_slab) != slab)) {
        __slab_free(s, slab, x, x, 1);
        return true;
    }
    void* fh = READ_ONCE(c->free_head);
    set_freepointer(s, x, fh);
    unsigned long flags = local_irq_save();
    if (unlikely(c->free_head != fh || c->transaction_id != tid)) {
        local_irq_restore(flags);
        return false;
    }
    c->free_head = x;
    c->transaction_id = tid + 1;
    local_irq_restore(flags);
    return true;
}

[[gnu::always_inline]] inline void slab_free_one(kmem_cache* s, slab_desc* slab, void* x)
{
    init_on_free_clear(s, x);
    poison_object(s, x);
    do_slab_free(s, slab, x, x, 1);
}

// kfree's exits (slab_common.cpp): an address outside the linear map, and
// everything its inline path leaves.
[[gnu::noinline]] void kfree_no_page_record(const void* object);
[[gnu::noinline]] void kfree_general(void* x);

// kfree's body: the free fast path for an object of an order-0 slab, and
// the exits for everything else. kfree is this, out of line.
[[gnu::always_inline]] inline void kfree_fast(const void* object)
{
    // One unsigned compare covers the "no object" addresses up to 16, error
    // pointers and every other address outside the linear map: below
    // PAGE_OFFSET the difference wraps to a frame number above any that the
    // space from PAGE_OFFSET up can hold.
    static_assert(PAGE_OFFSET >= 0x80000000ul);
    unsigned long pfn = (reinterpret_cast<unsigned long>(object) - PAGE_OFFSET) >> PAGE_SHIFT;
    if (unlikely(!pfn_valid(pfn))) {
        kfree_no_page_record(object);
        return;
    }
    void* x = const_cast<void*>(object);
    // Only a slab's first page carries the slab flag, so a page that has it
    // is the head (every object of an order-0 slab).
    page* p = pfn_to_page(pfn);
    if (unlikely(!slab_test(p) || init_on_free)) {
        kfree_general(x);
        return;
    }
    slab_desc* slab = page_slab(p);
    kmem_cache* s = slab->cache;
    poison_object(s, x);
    if (unlikely(!slab_free_fast(s, slab, x)))
        kfree_general(x);
}

}  // namespace orvek
