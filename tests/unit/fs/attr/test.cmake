# Allocation failures for the delegation check of attribute changes.
include("${CMAKE_SOURCE_DIR}/tests/unit/lib/fault_inject.cmake")
