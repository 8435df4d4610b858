# The Ethernet controller tests see the PHY layer's private headers, and
# boot from the simulated board with the fixture nodes of these tests,
# compiled by dtc.
list(APPEND private_dirs drivers/net/phy drivers/net/ethernet/freescale)
find_program(ORVEK_DTC dtc REQUIRED)
set(eth_fixtures "${CMAKE_CURRENT_BINARY_DIR}/eth_fixtures")
add_custom_command(OUTPUT "${eth_fixtures}/eth_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${eth_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -Wno-unit_address_vs_reg -Wno-avoid_unnecessary_addr_size -Wno-unique_unit_address
    -Wno-simple_bus_reg
    -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${eth_fixtures}/eth_board.dtb" "${dir}/eth_board.dts"
  DEPENDS "${dir}/eth_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
file(GLOB eth_test_sources "${dir}/*.cpp")
set_source_files_properties(${eth_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_ETH_FIXTURES=\"${eth_fixtures}\""
  OBJECT_DEPENDS "${eth_fixtures}/eth_board.dtb")
