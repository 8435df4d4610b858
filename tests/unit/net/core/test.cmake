# Allocation failures for the namespace-creation tests.
include(${CMAKE_CURRENT_LIST_DIR}/../../lib/fault_inject.cmake)
