# The GPIO tests' board: the simulated board with SoC GPIO blocks, an eSPI
# controller with 74x164 chains and the nodes of the library's own tests,
# compiled by dtc. Allocations can be made to fail (lib/fault_inject.h) for
# the registration's unwinding.
find_program(ORVEK_DTC dtc REQUIRED)
set(gpio_fixtures "${CMAKE_CURRENT_BINARY_DIR}/gpio_fixtures")
add_custom_command(OUTPUT "${gpio_fixtures}/gpio_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${gpio_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -Wno-interrupts_property -Wno-gpios_property -Wno-unit_address_vs_reg
    -Wno-spi_bus_bridge -Wno-spi_bus_reg -Wno-avoid_unnecessary_addr_size -Wno-unique_unit_address
    -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${gpio_fixtures}/gpio_board.dtb" "${dir}/gpio_board.dts"
  DEPENDS "${dir}/gpio_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
file(GLOB gpio_test_sources "${dir}/*.cpp")
set_source_files_properties(${gpio_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_GPIO_FIXTURES=\"${gpio_fixtures}\""
  OBJECT_DEPENDS "${gpio_fixtures}/gpio_board.dtb")
include("${CMAKE_SOURCE_DIR}/tests/unit/lib/fault_inject.cmake")
