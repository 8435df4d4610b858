list(APPEND private_dirs fs)
list(APPEND extra_libs orvek_test_blockdev_model)
# Slab allocations are wrapped at link time, so that a test can make the
# caches behind a bio set fail and see the reserve and the rescuer work.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE)
