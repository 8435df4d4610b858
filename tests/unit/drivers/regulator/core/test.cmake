# The regulator framework's tests on the booted board: the framework starts
# at its initcall (the class, the dummy regulator, the generic coupler) and
# the tests register their own regulators on a simulated PMIC, with consumer
# nodes from a fixture tree compiled by dtc.
find_program(ORVEK_DTC dtc REQUIRED)
set(regulator_fixtures "${CMAKE_CURRENT_BINARY_DIR}/regulator_fixtures")
add_custom_command(OUTPUT "${regulator_fixtures}/regulator_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${regulator_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -Wno-interrupts_property -Wno-unit_address_vs_reg -Wno-avoid_unnecessary_addr_size
    -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${regulator_fixtures}/regulator_board.dtb"
    "${dir}/regulator_board.dts"
  DEPENDS "${dir}/regulator_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
file(GLOB regulator_test_sources "${dir}/*.cpp")
set_source_files_properties(${regulator_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_REGULATOR_FIXTURES=\"${regulator_fixtures}\""
  OBJECT_DEPENDS "${regulator_fixtures}/regulator_board.dtb")
list(APPEND private_dirs drivers/gpio)
# The error-interrupt helper's last resort is recorded, not run.
set(own_program TRUE)
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek22hw_protection_shutdownEPKci)
