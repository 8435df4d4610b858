# The module requests of name lookups are recorded (wraps.cpp); the CUBIC
# table is worked out by an oracle of its integer arithmetic at build time.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14request_moduleEPKcz)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(cubic_cases "${CMAKE_CURRENT_BINARY_DIR}/tcp_cubic_cases.inc")
add_custom_command(OUTPUT "${cubic_cases}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/tcp_cubic/oracle.py" > "${cubic_cases}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/tcp_cubic/oracle.py" VERBATIM)
set_source_files_properties("${dir}/cubic_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_CUBIC_CASES=\"${cubic_cases}\""
  OBJECT_DEPENDS "${cubic_cases}")
# The congestion-control keys come from a lookup3 oracle of their own.
set(ca_keys "${CMAKE_CURRENT_BINARY_DIR}/tcp_ca_keys.inc")
add_custom_command(OUTPUT "${ca_keys}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/tcp_cong/lookup3.py" > "${ca_keys}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/tcp_cong/lookup3.py" VERBATIM)
set_source_files_properties("${dir}/registry_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_CA_KEYS=\"${ca_keys}\""
  OBJECT_DEPENDS "${ca_keys}")
