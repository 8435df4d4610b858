# The received frames are built by scapy at build time; the sent ones are
# read back by the protocol analyser. The tests run on the test NIC.
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
set(llc_frames "${CMAKE_CURRENT_BINARY_DIR}/llc_frames.txt")
add_custom_command(OUTPUT "${llc_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/llc/make_frames.py" > "${llc_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/llc/make_frames.py" VERBATIM)
set_source_files_properties("${dir}/llc_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_LLC_FRAMES=\"${llc_frames}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${llc_frames}")
