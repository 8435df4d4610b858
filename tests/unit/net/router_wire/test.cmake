# The kernel as a router between two impaired wires: two eTSEC controller
# models (fixture nodes of the Ethernet controller tests' tree, compiled by
# dtc), each wire ending at its own lwIP host (the two copies of lwIP), TCP
# between the hosts through the kernel over IPv4 and IPv6, the kernel's
# router advertisements made by scapy, and every capture read back by the
# protocol analyser. The kernel also takes and sends redirects there: as a
# host, those scapy builds (checked by the first hop of what it sends next),
# and as a router between two lwIP hosts on one link (a hub of the two
# copies), whose redirected host goes straight to the other.
list(APPEND private_dirs drivers/net/phy drivers/net/ethernet/freescale)
list(APPEND extra_libs orvek_test_wire orvek_lwip_peer orvek_lwip_peer_b)
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
orvek_eth_board_dtb(router_wire_board)
set(router_wire_frames "${CMAKE_CURRENT_BINARY_DIR}/router_wire_frames.txt")
add_custom_command(OUTPUT "${router_wire_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/router/router_wire_frames.py" > "${router_wire_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/router/router_wire_frames.py" VERBATIM)
set(redirect_wire_frames "${CMAKE_CURRENT_BINARY_DIR}/redirect_wire_frames.txt")
add_custom_command(OUTPUT "${redirect_wire_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/router/redirect_wire_frames.py" > "${redirect_wire_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/router/redirect_wire_frames.py" VERBATIM)
file(GLOB router_wire_sources "${dir}/*.cpp")
set_source_files_properties(${router_wire_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_ROUTER_WIRE_BOARD=\"${router_wire_board}\";ORVEK_ROUTER_WIRE_FRAMES=\"${router_wire_frames}\";ORVEK_REDIRECT_WIRE_FRAMES=\"${redirect_wire_frames}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${router_wire_board};${router_wire_frames};${redirect_wire_frames}")
# Its own program: its devices follow address configuration (main.cpp).
set(own_program TRUE)
