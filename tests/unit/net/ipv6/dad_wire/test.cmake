# Duplicate address detection, solicited-node answers and autoconfiguration
# against lwIP on the impaired wire: the kernel's side on an eTSEC
# controller model (a fixture node of the Ethernet controller tests' tree,
# compiled by dtc) with the whole IPv6 layer, lwIP at the wire's other end,
# a router advertisement made by scapy, and every capture read back by the
# protocol analyser.
list(APPEND private_dirs drivers/net/phy drivers/net/ethernet/freescale)
list(APPEND extra_libs orvek_test_wire orvek_lwip_peer orvek_lwip_peer_b)
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
orvek_eth_board_dtb(dad_wire_board)
set(dad_wire_frames "${CMAKE_CURRENT_BINARY_DIR}/dad_wire_frames.txt")
add_custom_command(OUTPUT "${dad_wire_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6/dad_wire_frames.py" > "${dad_wire_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6/dad_wire_frames.py" VERBATIM)
file(GLOB dad_wire_sources "${dir}/*.cpp")
set_source_files_properties(${dad_wire_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_DAD_WIRE_BOARD=\"${dad_wire_board}\";ORVEK_DAD_WIRE_FRAMES=\"${dad_wire_frames}\""
  OBJECT_DEPENDS "${dad_wire_board};${dad_wire_frames}")
# Its own program: its devices follow address configuration (main.cpp).
set(own_program TRUE)
