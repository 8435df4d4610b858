// Node allocations that fail on request: while fail_node_percent is set, that share of the
// "fib6_nodes" allocations is refused (other caches are never touched).
#include "fib6_fixture.h"

namespace fib6test {
int fail_node_percent = 0;
std::mt19937 fail_rng(1);
int nodes_refused = 0;
}  // namespace fib6test

extern "C" void* __real__ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE(orvek::kmem_cache* c, orvek::gfp_t f);
extern "C" void* __wrap__ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE(orvek::kmem_cache* c, orvek::gfp_t f)
{
    using namespace fib6test;
    if (c && c == orvek::fib6_node_kmem && fail_node_percent && int(fail_rng() % 100) < fail_node_percent) {
        nodes_refused++;
        return nullptr;
    }
    return __real__ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE(c, f);
}

// The tree tests' routes leave through made-up devices that no route message can be written
// for: their notifications are counted, not built.
namespace fib6test {
int route_notifications = 0;
}  // namespace fib6test

extern "C" void __wrap__ZN5orvek15inet6_rt_notifyEiPNS_9fib6_infoEPNS_7nl_infoEj(int, orvek::fib6_info*,
                                                                                orvek::nl_info*, unsigned int)
{
    fib6test::route_notifications++;
}
