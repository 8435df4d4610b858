# Random inputs to the dirty-limit arithmetic with the results a separate
# model of its formulas gives.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(dirty_cases "${CMAKE_CURRENT_BINARY_DIR}/dirty_cases.txt")
add_custom_command(OUTPUT "${dirty_cases}"
  COMMAND "${ORVEK_PYTHON3}" "${dir}/gen_dirty_cases.py" 11 10000 > "${dirty_cases}"
  DEPENDS "${dir}/gen_dirty_cases.py" VERBATIM)
set_source_files_properties("${dir}/arithmetic_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_DIRTY_CASES=\"${dirty_cases}\""
  OBJECT_DEPENDS "${dirty_cases}")
