# Link-time wrapping of the allocator entry points, so that container tests
# can make allocations fail (see container_support.h).
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE
  -Wl,--wrap=_ZN5orvek20kmem_cache_alloc_lruEPNS_10kmem_cacheEPNS_8list_lruENS_5gfp_tE
  -Wl,--wrap=_ZN5orvek9__kmallocEjNS_5gfp_tE
  -Wl,--wrap=_ZN5orvek13kmalloc_traceEPNS_10kmem_cacheENS_5gfp_tEj)
