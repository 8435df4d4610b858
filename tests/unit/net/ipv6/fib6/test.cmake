# The FIB6 tree and table tests build random route sets against a model of
# their own; node allocations can be made to fail (wraps.cpp).
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE)
set(own_program TRUE)
