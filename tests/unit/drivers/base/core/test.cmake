# Allocation failures for the registration tests.
include(${CMAKE_CURRENT_LIST_DIR}/../../../lib/fault_inject.cmake)
