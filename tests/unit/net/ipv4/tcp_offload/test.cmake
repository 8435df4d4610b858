# The TCP offload tests: large buffers cut by the IPv4 segmentation path
# and frames aggregated by a test NIC's receive path (a packet tap records
# what comes out), all built by scapy at build time; the segments are read
# back by the protocol analyser with its checksum checks on.
list(APPEND private_dirs net/core net/ipv4)
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
set(tcp_offload_frames "${CMAKE_CURRENT_BINARY_DIR}/tcp_offload_frames.txt")
add_custom_command(OUTPUT "${tcp_offload_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/tcp_offload/make_frames.py" > "${tcp_offload_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/tcp_offload/make_frames.py" VERBATIM)
file(GLOB tcp_offload_test_sources "${dir}/*_test.cpp")
set_source_files_properties(${tcp_offload_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TCP_OFFLOAD_FRAMES=\"${tcp_offload_frames}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${tcp_offload_frames}")
