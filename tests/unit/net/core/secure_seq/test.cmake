# The random generator as these tests see it: while a test captures, it hands
# out known key bytes; the reference values come from python3.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek16get_random_bytesEPvj)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set_source_files_properties("${dir}/secure_seq_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\";ORVEK_SECURE_SEQ_REF=\"${CMAKE_SOURCE_DIR}/tests/fixtures/secure_seq/reference.py\"")
