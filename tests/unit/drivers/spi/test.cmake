# The SPI tests' board: the simulated board with the controller nodes of the
# core tests, an eSPI controller with its devices and a GPIO bus, compiled
# by dtc.
find_program(ORVEK_DTC dtc REQUIRED)
set(spi_fixtures "${CMAKE_CURRENT_BINARY_DIR}/spi_fixtures")
add_custom_command(OUTPUT "${spi_fixtures}/spi_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${spi_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -Wno-interrupts_property -Wno-gpios_property -Wno-unit_address_vs_reg
    -Wno-spi_bus_bridge -Wno-spi_bus_reg -Wno-avoid_unnecessary_addr_size -Wno-unique_unit_address
    -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${spi_fixtures}/spi_board.dtb" "${dir}/spi_board.dts"
  DEPENDS "${dir}/spi_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
file(GLOB spi_test_sources "${dir}/*.cpp")
set_source_files_properties(${spi_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_SPI_FIXTURES=\"${spi_fixtures}\""
  OBJECT_DEPENDS "${spi_fixtures}/spi_board.dtb")
