# The SPI-NOR tests' board: the eSPI controller with four flash nodes,
# compiled by dtc.
find_program(ORVEK_DTC dtc REQUIRED)
set(spinor_fixtures "${CMAKE_CURRENT_BINARY_DIR}/spinor_fixtures")
add_custom_command(OUTPUT "${spinor_fixtures}/spinor_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${spinor_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -Wno-interrupts_property -Wno-unit_address_vs_reg -Wno-spi_bus_bridge
    -Wno-avoid_unnecessary_addr_size -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures"
    -o "${spinor_fixtures}/spinor_board.dtb" "${dir}/spinor_board.dts"
  DEPENDS "${dir}/spinor_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
file(GLOB spinor_test_sources "${dir}/*.cpp")
set_source_files_properties(${spinor_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_SPINOR_FIXTURES=\"${spinor_fixtures}\""
  OBJECT_DEPENDS "${spinor_fixtures}/spinor_board.dtb")
