# The bridge tests run on test NICs as ports and reach the bridge's and the
# device core's and the VLAN layer's private headers; the protocol analyser
# reads the wire.
list(APPEND private_dirs net/core net/8021q)
list(APPEND extra_libs orvek_test_nic orvek_lwip_peer orvek_lwip_peer_b)
set(own_program TRUE)
find_program(ORVEK_TSHARK tshark REQUIRED)
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
# The received frames are built by scapy at build time.
set(bridge_frames "${CMAKE_CURRENT_BINARY_DIR}/bridge_frames.txt")
add_custom_command(OUTPUT "${bridge_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/bridge/make_frames.py" > "${bridge_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/bridge/make_frames.py" VERBATIM)
file(GLOB bridge_sources "${dir}/*.cpp")
set_source_files_properties(${bridge_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\";ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\";ORVEK_BRIDGE_FIXTURES=\"${CMAKE_SOURCE_DIR}/tests/fixtures/bridge\";ORVEK_BRIDGE_FRAMES=\"${bridge_frames}\""
  OBJECT_DEPENDS "${bridge_frames}")
# The user-space STP program is recorded, and answers as the test says.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek19call_usermodehelperEPKcPPcS3_i)
# Allocation failures for the clones of a flood (forward_test.cpp holds the
# wraps).
include(${CMAKE_CURRENT_LIST_DIR}/../../lib/fault_inject.cmake)
