# The packet-socket tests run on the test NIC's data path, reach the packet
# family's and the device core's private headers, read frames built by
# scapy at build time and hand sent frames to the protocol analyser.
list(APPEND private_dirs net/packet net/core fs)
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(packet_frames "${CMAKE_CURRENT_BINARY_DIR}/packet_frames.txt")
add_custom_command(OUTPUT "${packet_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/packet/make_frames.py" > "${packet_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/packet/make_frames.py" VERBATIM)
find_program(ORVEK_TSHARK tshark REQUIRED)
# Classic filters compiled by tcpdump from expressions, with the frames
# tcpdump keeps from a capture of scapy-built matches and near misses.
find_program(ORVEK_TCPDUMP tcpdump REQUIRED)
set(packet_filters "${CMAKE_CURRENT_BINARY_DIR}/packet_filters.txt")
add_custom_command(OUTPUT "${packet_filters}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/filter/make_filters.py" "${ORVEK_TCPDUMP}"
    "${CMAKE_CURRENT_BINARY_DIR}/packet_filters" > "${packet_filters}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/filter/make_filters.py" VERBATIM)
file(GLOB packet_test_sources "${dir}/*_test.cpp")
set_source_files_properties(${packet_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_PACKET_FRAMES=\"${packet_frames}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\";ORVEK_PACKET_FILTERS=\"${packet_filters}\""
  OBJECT_DEPENDS "${packet_frames};${packet_filters}")
# A ring's blocks can be refused by the page allocator, so that the ring
# takes vmalloc memory.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek16__get_free_pagesENS_5gfp_tEj)
