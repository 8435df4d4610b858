list(APPEND extra_libs orvek_test_blockdev_model)
# Page allocations of request pools can be made to fail.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek13__alloc_pagesENS_5gfp_tEjiPv
  -Wl,--wrap=_ZN5orvek12__free_pagesEPNS_4pageEj)
# The scheduler attribute's module requests are recorded, not run.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14request_moduleEPKcz)
# Allocations of hardware contexts can be made to fail (queue_sysfs_test.cpp).
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14__kmalloc_nodeEjNS_5gfp_tEi)
# Slab and kmalloc allocations can be made to fail (lib/fault_inject.h).
include("${CMAKE_SOURCE_DIR}/tests/unit/lib/fault_inject.cmake")
