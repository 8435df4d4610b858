# The FIB6 tree and table tests build random route sets against a model of
# their own; node allocations can be made to fail (wraps.cpp). The dump tests
# write one record per route in place of the route message (dump_test.cpp)
# and read /proc through the seq file core (fs/ for its private header).
list(APPEND private_dirs fs)
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE
  -Wl,--wrap=_ZN5orvek14rt6_dump_routeEPNS_9fib6_infoEPvj)
set(own_program TRUE)
