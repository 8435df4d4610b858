# /proc is read through the file-system tests' helpers; allocations can be
# refused (the fault-injection wraps, plus kmemdup, which copies the
# namespace's table).
list(APPEND private_dirs fs)
include(${CMAKE_CURRENT_LIST_DIR}/../../../lib/fault_inject.cmake)
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek7kmemdupEPKvjNS_5gfp_tE)
