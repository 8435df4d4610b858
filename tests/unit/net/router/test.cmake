# The host network milestone: the simulated board with two or three eTSEC
# controller models (fixture nodes of the Ethernet controller tests' tree, compiled by
# dtc), each wire ending at its own lwIP host (two copies of lwIP in one
# program) or at a host in a network namespace of its own, and every frame
# of both wires read back by the protocol analyser. The board's tree is
# the Ethernet controller tests' one with the first controller cabled to a
# QCA8337 switch (tests/fixtures/router/lan_switch.dts): the LAN tests put
# four more lwIP copies' hosts behind its ports.
list(APPEND private_dirs drivers/net/phy drivers/net/ethernet/freescale drivers/net/dsa/qca)
find_program(ORVEK_TSHARK tshark REQUIRED)
find_program(ORVEK_DTC dtc REQUIRED)
set(router_fixtures "${CMAKE_CURRENT_BINARY_DIR}/router_fixtures")
set(router_board "${router_fixtures}/lan_switch.dtb")
add_custom_command(OUTPUT "${router_board}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${router_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -Wno-unit_address_vs_reg -Wno-avoid_unnecessary_addr_size -Wno-unique_unit_address
    -Wno-simple_bus_reg -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures"
    -i "${CMAKE_SOURCE_DIR}/tests/unit/drivers/net/ethernet" -o "${router_board}"
    "${CMAKE_SOURCE_DIR}/tests/fixtures/router/lan_switch.dts"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/router/lan_switch.dts"
    "${CMAKE_SOURCE_DIR}/tests/unit/drivers/net/ethernet/eth_board.dts"
    "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
# The forwarding run's scapy-made packets, built at build time.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(router_frames "${router_fixtures}/forward_frames.txt")
add_custom_command(OUTPUT "${router_frames}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${router_fixtures}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/router/forward_frames.py" > "${router_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/router/forward_frames.py" VERBATIM)
file(GLOB router_test_sources "${dir}/*.cpp")
set_source_files_properties(${router_test_sources} PROPERTIES
  COMPILE_DEFINITIONS
    "ORVEK_ROUTER_BOARD=\"${router_board}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\";ORVEK_ROUTER_FRAMES=\"${router_frames}\";ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\";ORVEK_ESP_TUNNEL=\"${CMAKE_SOURCE_DIR}/tests/fixtures/router/esp_tunnel.py\""
  OBJECT_DEPENDS "${router_board};${router_frames}")
list(APPEND extra_libs orvek_lwip_peer orvek_lwip_peer_b orvek_lwip_peer_c orvek_lwip_peer_d orvek_lwip_peer_e)
