// The link-time wraps of this executable: the kmalloc entry points and kfree,
// so that the tests can refuse an allocation and see every object freed.
#include "phylink_support.h"

namespace pltest {
alloc_tracker& tracker()
{
    static alloc_tracker t;
    return t;
}
}  // namespace pltest

namespace {
void* note(void* p)
{
    if (p && pltest::tracker().on)
        pltest::tracker().live.insert(p);
    return p;
}
bool refuse()
{
    pltest::alloc_tracker& t = pltest::tracker();
    return t.on && t.count++ == t.fail_at;
}
}  // namespace

extern "C" {
void* __real__ZN5orvek9__kmallocEjNS_5gfp_tE(size_t size, orvek::gfp_t flags);
void* __wrap__ZN5orvek9__kmallocEjNS_5gfp_tE(size_t size, orvek::gfp_t flags)
{
    if (refuse())
        return nullptr;
    return note(__real__ZN5orvek9__kmallocEjNS_5gfp_tE(size, flags));
}
void* __real__ZN5orvek13kmalloc_traceEPNS_10kmem_cacheENS_5gfp_tEj(orvek::kmem_cache* c, orvek::gfp_t flags,
                                                                  size_t size);
void* __wrap__ZN5orvek13kmalloc_traceEPNS_10kmem_cacheENS_5gfp_tEj(orvek::kmem_cache* c, orvek::gfp_t flags,
                                                                  size_t size)
{
    if (refuse())
        return nullptr;
    return note(__real__ZN5orvek13kmalloc_traceEPNS_10kmem_cacheENS_5gfp_tEj(c, flags, size));
}
void __real__ZN5orvek5kfreeEPKv(const void* p);
void __wrap__ZN5orvek5kfreeEPKv(const void* p)
{
    pltest::tracker().live.erase(p);
    __real__ZN5orvek5kfreeEPKv(p);
}
}
