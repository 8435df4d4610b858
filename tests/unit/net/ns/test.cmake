# The namespace code's private header is in net/core; allocation failures for
# the namespace-creation tests.
list(APPEND private_dirs net/core)
include(${CMAKE_CURRENT_LIST_DIR}/../../lib/fault_inject.cmake)
