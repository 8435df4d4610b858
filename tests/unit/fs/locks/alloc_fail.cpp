// Allocation failures of lock records on demand: the record cache is noted
// when it is made, and its allocations fail once a countdown runs out.
#include <cstring>

#include "locks_support.h"

extern "C" {
orvek::kmem_cache* __real__ZN5orvek17kmem_cache_createEPKcjjmPFvPvE(const char*, unsigned, unsigned, unsigned long,
                                                                     void (*)(void*));
void* __real__ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE(orvek::kmem_cache*, orvek::gfp_t);

orvek::kmem_cache* __wrap__ZN5orvek17kmem_cache_createEPKcjjmPFvPvE(const char* name, unsigned size, unsigned align,
                                                                     unsigned long flags, void (*ctor)(void*))
{
    orvek::kmem_cache* c = __real__ZN5orvek17kmem_cache_createEPKcjjmPFvPvE(name, size, align, flags, ctor);
    if (name && std::strcmp(name, "file_lock_cache") == 0)
        lockstest::lock_cache = c;
    return c;
}

void* __wrap__ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE(orvek::kmem_cache* c, orvek::gfp_t flags)
{
    if (c == lockstest::lock_cache && lockstest::lock_allocs_left >= 0) {
        if (lockstest::lock_allocs_left == 0)
            return nullptr;
        --lockstest::lock_allocs_left;
    }
    return __real__ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE(c, flags);
}
}

namespace lockstest {
orvek::kmem_cache* lock_cache = nullptr;
int lock_allocs_left = -1;
}  // namespace lockstest
