# The received frames are built by scapy at build time.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(eth_frames "${CMAKE_CURRENT_BINARY_DIR}/eth_frames.txt")
add_custom_command(OUTPUT "${eth_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/eth/make_frames.py" > "${eth_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/eth/make_frames.py" VERBATIM)
set_source_files_properties("${dir}/eth_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_ETH_FRAMES=\"${eth_frames}\""
  OBJECT_DEPENDS "${eth_frames}")
# Headers built by eth_header are read back by the protocol analyser.
find_program(ORVEK_TSHARK tshark REQUIRED)
set_source_files_properties("${dir}/eth_header_wire_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
# The header-length frames, with where scapy puts their payload.
set(eth_headlen_frames "${CMAKE_CURRENT_BINARY_DIR}/eth_headlen_frames.txt")
add_custom_command(OUTPUT "${eth_headlen_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/eth/make_headlen_frames.py" > "${eth_headlen_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/eth/make_headlen_frames.py" VERBATIM)
set_source_files_properties("${dir}/eth_headlen_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_ETH_HEADLEN_FRAMES=\"${eth_headlen_frames}\""
  OBJECT_DEPENDS "${eth_headlen_frames}")
