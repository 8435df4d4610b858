list(APPEND private_dirs fs)
list(APPEND extra_libs orvek_test_blockdev_model)
include("${CMAKE_SOURCE_DIR}/tests/unit/lib/fault_inject.cmake")
