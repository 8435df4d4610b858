// The engine's fast paths, shared by the object engine (slub.cpp) and
// kmalloc (slab_common.cpp) so that kmalloc and kfree run them inline: the
// CPU record's free chain taken or extended in a few instructions with
// interrupts masked. Everything else is out of line.
#pragma once

#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/irqflags.h>
#include <orvek/memory_poison.h>
#include <orvek/page_alloc.h>
#include <orvek/string.h>

#include "slab.h"

namespace orvek {

ORVEK_C_BEGIN
void* ___slab_alloc(kmem_cache* s, gfp_t gfp, int node, slab_cpu_state* c);
void __slab_free(kmem_cache* s, slab_desc* slab, void* head, void* tail, unsigned cnt);
ORVEK_C_END

// ---- Free pointers ----------------------------------------------------------

// The link word alone, for callers that made the double-free check.
SLAB_ENGINE_ACCESS inline void store_freepointer(const kmem_cache* s, void* object, void* fp)
{
    unsigned long addr = freeptr_addr(s, object);
    *reinterpret_cast<volatile u32*>(addr) = u32(reinterpret_cast<unsigned long>(fp)) ^ s->freeptr_key ^
                                            swab32(u32(addr));
}

// Linking a slot to itself is the sign of an object freed twice in a row.
SLAB_ENGINE_ACCESS inline void set_freepointer(const kmem_cache* s, void* object, void* fp)
{
    BUG_ON(object == fp);
    store_freepointer(s, object, fp);
}

SLAB_ENGINE_ACCESS inline void clear_freepointer_word(const kmem_cache* s, void* object)
{
    *reinterpret_cast<volatile u32*>(freeptr_addr(s, object)) = 0;
}

// ---- Poisoning of free slots for the memory checker ---------------------------

inline void poison_object(const kmem_cache* s, void* object)
{
    if (slab_poisons(s))
        arch_poison_memory(object, s->size);
}

inline void init_on_free_clear(kmem_cache* s, void* object)
{
    if (unlikely(init_on_free) && !s->ctor && !(s->flags & CACHE_DESTROY_BY_RCU)) {
        memset(object, 0, s->object_size);
        if (s->size > s->meta_offset)
            memset(static_cast<char*>(object) + s->meta_offset, 0, s->size - s->meta_offset);
    }
}

// Free the chain head..tail of cnt objects of slab onto the CPU chain, or to
// the slab itself when it is not the CPU's. The check that the slab is the
// CPU's and the link onto the chain happen with interrupts masked, so no
// handler can change the CPU slab in between. A tail that already heads the
// CPU chain was freed twice in a row: fatal, once interrupts are back on.
[[gnu::always_inline]] inline void do_slab_free(kmem_cache* s, slab_desc* slab, void* head, void* tail, unsigned cnt)
{
    slab_cpu_state* c = this_cpu_state(s);
    unsigned long flags = local_irq_save();
    if (unlikely(c->current_slab != slab)) {
        local_irq_restore(flags);
        __slab_free(s, slab, head, tail, cnt);
        return;
    }
    void* fh = c->free_head;
    if (unlikely(tail == fh)) {
        local_irq_restore(flags);
        BUG();
    }
    store_freepointer(s, tail, fh);
    c->free_head = head;
    local_irq_restore(flags);
}

// Frees one object x (already cleared and poisoned as the free path asks):
// the common case of the CPU slab inline, everything else out of line.
void slab_free_slow(kmem_cache* s, slab_desc* slab, void* x);

[[gnu::always_inline]] inline void slab_free_fast(kmem_cache* s, slab_desc* slab, void* x)
{
    slab_cpu_state* c = this_cpu_state(s);
    unsigned long flags = local_irq_save();
    void* fh = c->free_head;
    if (likely(c->current_slab == slab && x != fh)) {
        store_freepointer(s, x, fh);
        c->free_head = x;
        local_irq_restore(flags);
        return;
    }
    local_irq_restore(flags);
    slab_free_slow(s, slab, x);
}

[[gnu::always_inline]] inline void slab_free_one(kmem_cache* s, slab_desc* slab, void* x)
{
    init_on_free_clear(s, x);
    poison_object(s, x);
    do_slab_free(s, slab, x, x, 1);
}

}  // namespace orvek
