# The string-to-number cases: random texts with the results a model of the
# parser, written in python, gives for them.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(bpf_strtox_cases "${CMAKE_CURRENT_BINARY_DIR}/bpf_strtox_cases.txt")
add_custom_command(OUTPUT "${bpf_strtox_cases}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/bpf/strtox.py" > "${bpf_strtox_cases}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/bpf/strtox.py"
  VERBATIM)
set_source_files_properties("${dir}/strtox_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_BPF_STRTOX_CASES=\"${bpf_strtox_cases}\""
  OBJECT_DEPENDS "${bpf_strtox_cases}")
# The formatting cases: random formats in and out of the grammar with the
# output python's % gives for them.
set(bpf_bprintf_cases "${CMAKE_CURRENT_BINARY_DIR}/bpf_bprintf_cases.txt")
add_custom_command(OUTPUT "${bpf_bprintf_cases}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/bpf/bprintf.py" > "${bpf_bprintf_cases}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/bpf/bprintf.py"
  VERBATIM)
set_source_files_properties("${dir}/bprintf_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_BPF_BPRINTF_CASES=\"${bpf_bprintf_cases}\""
  OBJECT_DEPENDS "${bpf_bprintf_cases}")
