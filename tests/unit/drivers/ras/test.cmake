# Allocation failures for the consumer file's open (ras_test.cpp).
include(${CMAKE_CURRENT_LIST_DIR}/../../lib/fault_inject.cmake)
