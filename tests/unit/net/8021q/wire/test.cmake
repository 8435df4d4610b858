# VLAN devices over an eTSEC controller model talking to an lwIP host on the
# same VID across the simulated wire; the capture is read by the protocol
# analyser. The tests add VLAN devices and a packet tap of their own.
list(APPEND private_dirs drivers/net/phy drivers/net/ethernet/freescale)
list(APPEND extra_libs orvek_test_wire orvek_lwip_peer orvek_lwip_peer_b)
set(own_program TRUE)
find_program(ORVEK_TSHARK tshark REQUIRED)
orvek_eth_board_dtb(vlan_wire_board)
file(GLOB vlan_wire_sources "${dir}/*.cpp")
set_source_files_properties(${vlan_wire_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_WIRE_BOARD=\"${vlan_wire_board}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${vlan_wire_board}")
# Tagged frames built by scapy, taken by the controller model.
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(vlan_wire_frames "${CMAKE_CURRENT_BINARY_DIR}/vlan_wire_frames.txt")
add_custom_command(OUTPUT "${vlan_wire_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/vlan/make_frames.py" > "${vlan_wire_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/vlan/make_frames.py" VERBATIM)
set_source_files_properties("${dir}/etsec_rx_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_WIRE_BOARD=\"${vlan_wire_board}\";ORVEK_VLAN_FRAMES=\"${vlan_wire_frames}\""
  OBJECT_DEPENDS "${vlan_wire_board};${vlan_wire_frames}")
