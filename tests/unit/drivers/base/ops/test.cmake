# Allocation failures for the device-operation tests.
include(${CMAKE_CURRENT_LIST_DIR}/../../../lib/fault_inject.cmake)
