# Page requests are wrapped at link time, so a test can refuse the ones made
# without waiting (the TLB gather's batch pages) or any one of them.
set(extra_libs "-Wl,--wrap=_ZN5orvek16__get_free_pagesENS_5gfp_tEj")
# Slab requests too, so that a test can refuse any one allocation of a call.
include(${CMAKE_CURRENT_LIST_DIR}/../../lib/fault_inject.cmake)
# The release of an address space wakes a futex; its hash is set up by the
# futex code's own start-up ("futex.h").
list(APPEND private_dirs kernel/futex)
