# The tmpfs checks read the instance's inode-space budget (mm/shmem_internal.h).
list(APPEND private_dirs mm)

# Random ACL values with the verdicts a model written in python3 gives them.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(acl_gen "${CMAKE_SOURCE_DIR}/tests/fixtures/acl/gen_acl_cases.py")
set(acl_cases "${CMAKE_CURRENT_BINARY_DIR}/acl_cases.txt")
add_custom_command(OUTPUT "${acl_cases}"
  COMMAND "${ORVEK_PYTHON3}" "${acl_gen}" 221 3000 > "${acl_cases}"
  DEPENDS "${acl_gen}" VERBATIM)
set_source_files_properties("${dir}/acl_diff_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_ACL_CASES=\"${acl_cases}\""
  OBJECT_DEPENDS "${acl_cases}")

# Allocation failures for the delegation check of attribute changes.
include("${CMAKE_SOURCE_DIR}/tests/unit/lib/fault_inject.cmake")
