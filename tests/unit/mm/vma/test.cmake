# Page requests are wrapped at link time, so a test can refuse the ones made
# without waiting (the TLB gather's batch pages) or any one of them.
set(extra_libs "-Wl,--wrap=_ZN5orvek16__get_free_pagesENS_5gfp_tEj")
# Slab requests too, so that a test can refuse any one allocation of a call.
include(${CMAKE_CURRENT_LIST_DIR}/../../lib/fault_inject.cmake)
# The release of an address space wakes a futex; its hash is set up by the
# futex code's own start-up ("futex.h").
list(APPEND private_dirs kernel/futex)
# The TLB gather tests define the architecture's flush (a weak default of
# the kernel library) to count its calls: in a shared program it would
# replace the default for every directory, so the program is its own.
set(own_program TRUE)
