// The allocator entry points as the packet-buffer tests see them: each can
// be refused (skbtest::pass_count) and every object and page is noted in the
// ledger until it is freed.
#include "skb_support.h"

using orvek::gfp_t;
using orvek::kmem_cache;
using orvek::page;
using orvek::page_frag_cache;

extern "C" {
// With the linker's --wrap option, calls to an orvek allocator go to the __wrap_ function and
// __real_ reaches the allocator itself. The mangled names must match the symbols exactly: the j in
// them encodes size_t as unsigned int, so a changed signature needs a new name here.
void* __real__ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE(kmem_cache* c, gfp_t f);
void* __real__ZN5orvek21kmem_cache_alloc_nodeEPNS_10kmem_cacheENS_5gfp_tEi(kmem_cache* c, gfp_t f, int node);
int __real__ZN5orvek21kmem_cache_alloc_bulkEPNS_10kmem_cacheENS_5gfp_tEjPPv(kmem_cache* c, gfp_t f, size_t n,
                                                                             void** p);
void* __real__ZN5orvek14__kmalloc_nodeEjNS_5gfp_tEi(size_t size, gfp_t f, int node);
void* __real__ZN5orvek21page_frag_alloc_alignEPNS_15page_frag_cacheEjNS_5gfp_tEj(page_frag_cache* nc, unsigned sz,
                                                                                 gfp_t f, unsigned mask);
page* __real__ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv(gfp_t f, unsigned order, int nid, void* mask);
void __real__ZN5orvek15kmem_cache_freeEPNS_10kmem_cacheEPv(kmem_cache* c, void* p);
void __real__ZN5orvek20kmem_cache_free_bulkEPNS_10kmem_cacheEjPPv(kmem_cache* c, size_t n, void** p);
void __real__ZN5orvek5kfreeEPKv(const void* p);
void __real__ZN5orvek14page_frag_freeEPv(void* p);

void* __wrap__ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE(kmem_cache* c, gfp_t f)
{
    // One pass_count budget serves all the allocating wrappers. With pass_count 2, two calls go
    // through whatever their kind, the third is refused, and so is each later one until the count
    // is reset, since it stays at 0.
    if (skbtest::should_fail())
        return nullptr;
    void* p = __real__ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE(c, f);
    skbtest::note_alloc(p);
    return p;
}

void* __wrap__ZN5orvek21kmem_cache_alloc_nodeEPNS_10kmem_cacheENS_5gfp_tEi(kmem_cache* c, gfp_t f, int node)
{
    if (skbtest::should_fail())
        return nullptr;
    void* p = __real__ZN5orvek21kmem_cache_alloc_nodeEPNS_10kmem_cacheENS_5gfp_tEi(c, f, node);
    skbtest::note_alloc(p);
    return p;
}

int __wrap__ZN5orvek21kmem_cache_alloc_bulkEPNS_10kmem_cacheENS_5gfp_tEjPPv(kmem_cache* c, gfp_t f, size_t n,
                                                                             void** p)
{
    // A bulk request spends one pass however large n is, and a refusal yields no objects at all,
    // not a shortened batch.
    if (skbtest::should_fail())
        return 0;
    int got = __real__ZN5orvek21kmem_cache_alloc_bulkEPNS_10kmem_cacheENS_5gfp_tEjPPv(c, f, n, p);
    // Only the first got entries were filled, so the rest of p must not be noted.
    for (int i = 0; i < got; ++i)
        skbtest::note_alloc(p[i]);
    return got;
}

void* __wrap__ZN5orvek14__kmalloc_nodeEjNS_5gfp_tEi(size_t size, gfp_t f, int node)
{
    if (skbtest::should_fail())
        return nullptr;
    void* p = __real__ZN5orvek14__kmalloc_nodeEjNS_5gfp_tEi(size, f, node);
    skbtest::note_alloc(p);
    return p;
}

void* __wrap__ZN5orvek21page_frag_alloc_alignEPNS_15page_frag_cacheEjNS_5gfp_tEj(page_frag_cache* nc, unsigned sz,
                                                                                 gfp_t f, unsigned mask)
{
    // Refusing before the real call leaves nc untouched, so its offset and references stay as they
    // were.
    if (skbtest::should_fail())
        return nullptr;
    void* p = __real__ZN5orvek21page_frag_alloc_alignEPNS_15page_frag_cacheEjNS_5gfp_tEj(nc, sz, f, mask);
    skbtest::note_alloc(p);
    return p;
}

page* __wrap__ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv(gfp_t f, unsigned order, int nid, void* mask)
{
    if (skbtest::should_fail())
        return nullptr;
    page* p = __real__ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv(f, order, nid, mask);
    // Pages go in a list of their own because they are released by reference count; the ledger
    // checks page_count at the end instead of waiting for a free call.
    if (p && skbtest::tracking)
        skbtest::pages_out.push_back(p);
    return p;
}

void __wrap__ZN5orvek15kmem_cache_freeEPNS_10kmem_cacheEPv(kmem_cache* c, void* p)
{
    // Erased before the real free, since afterwards the address may be handed out again and a late
    // erase would drop the new object's entry. Erasing an unknown address or null does nothing.
    skbtest::note_free(p);
    __real__ZN5orvek15kmem_cache_freeEPNS_10kmem_cacheEPv(c, p);
}

void __wrap__ZN5orvek20kmem_cache_free_bulkEPNS_10kmem_cacheEjPPv(kmem_cache* c, size_t n, void** p)
{
    for (size_t i = 0; i < n; ++i)
        skbtest::note_free(p[i]);
    __real__ZN5orvek20kmem_cache_free_bulkEPNS_10kmem_cacheEjPPv(c, n, p);
}

void __wrap__ZN5orvek5kfreeEPKv(const void* p)
{
    skbtest::note_free(p);
    __real__ZN5orvek5kfreeEPKv(p);
}

void __wrap__ZN5orvek14page_frag_freeEPv(void* p)
{
    // The ledger matches exact addresses, so p has to be the pointer the allocation returned;
    // another address inside the fragment would leave its entry live.
    skbtest::note_free(p);
    __real__ZN5orvek14page_frag_freeEPv(p);
}
}
