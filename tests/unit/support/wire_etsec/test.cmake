# The impaired wire with eTSEC controller models on it: the board boots
# with the Ethernet controller tests' fixture nodes (compiled by dtc), the
# driver sends scapy-made IPv6 frames to an lwIP host and takes its
# answers, and two controllers exchange raw frames over an impaired wire.
list(APPEND private_dirs drivers/net/phy drivers/net/ethernet/freescale)
list(APPEND extra_libs orvek_test_wire orvek_lwip_peer orvek_lwip_peer_b)
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(wire_fixtures "${CMAKE_CURRENT_BINARY_DIR}/wire_etsec_fixtures")
orvek_eth_board_dtb(wire_board)
set(wire_frames "${wire_fixtures}/etsec_frames.txt")
add_custom_command(OUTPUT "${wire_frames}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${wire_fixtures}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/wire/etsec_frames.py" > "${wire_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/wire/etsec_frames.py" VERBATIM)
file(GLOB wire_etsec_sources "${dir}/*.cpp")
set_source_files_properties(${wire_etsec_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_WIRE_BOARD=\"${wire_board}\";ORVEK_WIRE_FRAMES=\"${wire_frames}\""
  OBJECT_DEPENDS "${wire_board};${wire_frames}")
