# Spare lock records are made to run out through a wrapped cache allocator.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE
  -Wl,--wrap=_ZN5orvek17kmem_cache_createEPKcjjmPFvPvE)
