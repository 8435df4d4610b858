// The wrapped allocator calls (see alloc_fault.h).
#include <cstddef>

#include <orvek/slab.h>
#include <orvek/vmalloc.h>

#include "alloc_fault.h"

using namespace ubitest;
using orvek::gfp_t;
using orvek::kmem_cache;

namespace {

// The range is half open, with hi outside it. While both bounds are null, no caller matches.
bool ours(const void* caller) { return caller >= faults.lo && caller < faults.hi; }

// The old value of the counter is compared, so fail_at 0 hits the first call counted and -1 hits
// none, which gives a pure counting run. Counting goes on after the hit, so one arming fails at
// most one call.
bool fail_now(const void* caller)
{
    if (!faults.armed || !ours(caller))
        return false;
    if (faults.count++ == faults.fail_at) {
        faults.failed = true;
        return true;
    }
    return false;
}

// Passes the pointer through. A full table sets overflow, because a block that is not recorded
// would make nlive too small to prove anything.
void* remember(void* p, const void* caller)
{
    if (p && faults.armed && ours(caller)) {
        if (faults.nlive < alloc_fault::MAX_LIVE) {
            faults.caller[faults.nlive] = caller;
            faults.live[faults.nlive++] = p;
        }
        else
            faults.overflow = true;
    }
    return p;
}

// The last entry fills the gap and both arrays move together: with three live blocks, freeing slot
// 0 moves slot 2 there. The caller is not checked, since a block may be freed from code outside
// the range. Pointers that were not recorded are ignored.
void forget(const void* p)
{
    if (!p || !faults.armed)
        return;
    for (int i = 0; i < faults.nlive; i++)
        if (faults.live[i] == p) {
            --faults.nlive;
            faults.live[i] = faults.live[faults.nlive];
            faults.caller[i] = faults.caller[faults.nlive];
            return;
        }
}

}  // namespace

extern "C" {
void* __real__ZN5orvek13kmalloc_traceEPNS_10kmem_cacheENS_5gfp_tEj(kmem_cache*, gfp_t, size_t);
void* __real__ZN5orvek9__kmallocEjNS_5gfp_tE(size_t, gfp_t);
void* __real__ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE(kmem_cache*, gfp_t);
void* __real__ZN5orvek7vmallocEm(unsigned long);
void* __real__ZN5orvek7vzallocEm(unsigned long);
void __real__ZN5orvek5kfreeEPKv(const void*);
void __real__ZN5orvek15kmem_cache_freeEPNS_10kmem_cacheEPv(kmem_cache*, void*);
void __real__ZN5orvek5vfreeEPKv(const void*);

// The return address has to be taken here, as inside a helper it could point into this wrapper. A
// planted failure returns null without calling the real allocator. The four wrappers below work
// the same way.
void* __wrap__ZN5orvek13kmalloc_traceEPNS_10kmem_cacheENS_5gfp_tEj(kmem_cache* c, gfp_t f, size_t n)
{
    return fail_now(__builtin_return_address(0)) ? nullptr : remember(__real__ZN5orvek13kmalloc_traceEPNS_10kmem_cacheENS_5gfp_tEj(c, f, n), __builtin_return_address(0));
}
void* __wrap__ZN5orvek9__kmallocEjNS_5gfp_tE(size_t n, gfp_t f)
{
    return fail_now(__builtin_return_address(0)) ? nullptr : remember(__real__ZN5orvek9__kmallocEjNS_5gfp_tE(n, f), __builtin_return_address(0));
}
void* __wrap__ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE(kmem_cache* c, gfp_t f)
{
    return fail_now(__builtin_return_address(0)) ? nullptr : remember(__real__ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE(c, f), __builtin_return_address(0));
}
void* __wrap__ZN5orvek7vmallocEm(unsigned long n)
{
    return fail_now(__builtin_return_address(0)) ? nullptr : remember(__real__ZN5orvek7vmallocEm(n), __builtin_return_address(0));
}
void* __wrap__ZN5orvek7vzallocEm(unsigned long n)
{
    return fail_now(__builtin_return_address(0)) ? nullptr : remember(__real__ZN5orvek7vzallocEm(n), __builtin_return_address(0));
}
// The record goes first: once the block is really freed, its address can be handed out and
// remembered again, and a late forget would drop the new record.
void __wrap__ZN5orvek5kfreeEPKv(const void* p)
{
    forget(p);
    __real__ZN5orvek5kfreeEPKv(p);
}
void __wrap__ZN5orvek15kmem_cache_freeEPNS_10kmem_cacheEPv(kmem_cache* c, void* p)
{
    forget(p);
    __real__ZN5orvek15kmem_cache_freeEPNS_10kmem_cacheEPv(c, p);
}
void __wrap__ZN5orvek5vfreeEPKv(const void* p)
{
    forget(p);
    __real__ZN5orvek5vfreeEPKv(p);
}
}
