# The address parsers are compared with python3's ipaddress module; the
# scope tests register test NICs.
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set_source_files_properties("${dir}/parse_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\";ORVEK_PARSE_REF=\"${CMAKE_SOURCE_DIR}/tests/fixtures/inet/parse_reference.py\"")
