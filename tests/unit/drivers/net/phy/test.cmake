# The PHY tests see the layer's private headers and replace the module
# loader to record its requests and inject its failures.
list(APPEND private_dirs drivers/net/phy)
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14request_moduleEPKcz)
# Their board: the simulated board with an MDIO bus node, compiled by dtc.
find_program(ORVEK_DTC dtc REQUIRED)
set(phy_fixtures "${CMAKE_CURRENT_BINARY_DIR}/phy_fixtures")
add_custom_command(OUTPUT "${phy_fixtures}/phy_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${phy_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -Wno-unit_address_vs_reg -Wno-avoid_unnecessary_addr_size -Wno-unique_unit_address
    -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${phy_fixtures}/phy_board.dtb" "${dir}/phy_board.dts"
  DEPENDS "${dir}/phy_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
file(GLOB phy_test_sources "${dir}/*.cpp")
set_source_files_properties(${phy_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_PHY_FIXTURES=\"${phy_fixtures}\""
  OBJECT_DEPENDS "${phy_fixtures}/phy_board.dtb")
