// Allocation failure injection for the container tests.
//
// It works at link time: the test's test.cmake wraps the allocator entry
// points (see fault_inject.cmake), so the failures are seen by that test
// executable only and the allocator itself is unchanged.
#pragma once

#include <orvek/slab.h>

namespace fault {

// Allocations to let through before failing; negative: never fail.
inline int pass_count = -1;
// Allocations to refuse once failing starts; negative: all of them.
inline int fail_count = -1;
// Allocations refused so far.
inline int refused = 0;

// Lets `pass` allocations through, then refuses `fails` (all when negative).
inline void fail_after(int pass, int fails = -1)
{
    pass_count = pass;
    fail_count = fails;
}
inline void stop_failing() { pass_count = -1; }

inline bool should_fail()
{
    if (pass_count < 0)
        return false;
    if (pass_count > 0) {
        --pass_count;
        return false;
    }
    if (fail_count == 0) {
        stop_failing();
        return false;
    }
    if (fail_count > 0)
        --fail_count;
    ++refused;
    return true;
}

// While set, requests that may sleep always get through: only the
// non-sleeping ones follow the counts above.
inline bool sleeping_requests_pass = false;

inline bool should_fail(orvek::gfp_t gfp)
{
    if (sleeping_requests_pass && orvek::gfpflags_allow_blocking(gfp))
        return false;
    return should_fail();
}

// Refuses allocations while in scope (see fail_after).
struct scope {
    explicit scope(int pass = 0, int fails = -1) { fail_after(pass, fails); }
    ~scope() { stop_failing(); }
};

// Refuses every request that may not sleep while in scope; sleeping ones
// succeed.
struct non_sleeping_scope {
    non_sleeping_scope()
    {
        sleeping_requests_pass = true;
        fail_after(0);
    }
    ~non_sleeping_scope()
    {
        sleeping_requests_pass = false;
        stop_failing();
    }
};

}  // namespace fault

// One source of a test program defines the wraps; the others include this
// with FAULT_INJECT_NO_WRAPS for the controls alone.
#ifndef FAULT_INJECT_NO_WRAPS
#define ORVEK_WRAP(ret, mangled, params, args)                  \
    extern "C" ret __real_##mangled params;                     \
    extern "C" ret __wrap_##mangled params                      \
    {                                                           \
        if (fault::should_fail(f))                              \
            return nullptr;                                     \
        return __real_##mangled args;                           \
    }

// orvek::kmem_cache_alloc(kmem_cache*, gfp_t)
ORVEK_WRAP(void*, _ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE, (orvek::kmem_cache * c, orvek::gfp_t f),
           (c, f))
// orvek::kmem_cache_alloc_lru(kmem_cache*, list_lru*, gfp_t)
ORVEK_WRAP(void*, _ZN5orvek20kmem_cache_alloc_lruEPNS_10kmem_cacheEPNS_8list_lruENS_5gfp_tE,
           (orvek::kmem_cache * c, orvek::list_lru* l, orvek::gfp_t f), (c, l, f))
// orvek::__kmalloc(size_t, gfp_t)
ORVEK_WRAP(void*, _ZN5orvek9__kmallocEjNS_5gfp_tE, (unsigned size, orvek::gfp_t f), (size, f))
// orvek::kmalloc_trace(kmem_cache*, gfp_t, size_t): kmalloc of a size known when compiling
ORVEK_WRAP(void*, _ZN5orvek13kmalloc_traceEPNS_10kmem_cacheENS_5gfp_tEj,
           (orvek::kmem_cache * c, orvek::gfp_t f, unsigned size), (c, f, size))
#endif
