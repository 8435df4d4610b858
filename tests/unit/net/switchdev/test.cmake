# The switchdev tests run on test NICs as ports and LAG and on real bridges, and
# refuse allocations to reach the deferred queue's -ENOMEM (the test includes the wraps).
list(APPEND private_dirs net/core net/bridge)
list(APPEND extra_libs orvek_test_nic)
include(${CMAKE_CURRENT_LIST_DIR}/../../lib/fault_inject.cmake)
