# Capability checks are wrapped at link time, so a test decides whether the
# caller holds the capability it asks for.
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi" "-Wl,--wrap=_ZN5orvek10ns_capableEPNS_14user_namespaceEi")
# The address-space hand-over of kernel threads is checked against the run
# queue's membarrier state.
list(APPEND private_dirs kernel/sched)
# The fork test reads the random generator's input pool.
list(APPEND private_dirs drivers/char)
# Slab requests too, so that a test can refuse the ones that may not sleep.
include(${CMAKE_CURRENT_LIST_DIR}/../../lib/fault_inject.cmake)
