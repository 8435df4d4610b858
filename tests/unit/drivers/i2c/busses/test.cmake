# The controller tests' board, compiled by dtc. The tests set the processor
# and system version the driver reads, so the program is their own.
set(own_program TRUE)
find_program(ORVEK_DTC dtc REQUIRED)
set(mpc_fixtures "${CMAKE_CURRENT_BINARY_DIR}/mpc_i2c_fixtures")
add_custom_command(OUTPUT "${mpc_fixtures}/mpc_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${mpc_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -Wno-interrupts_property -Wno-unit_address_vs_reg -Wno-i2c_bus_reg
    -Wno-unique_unit_address -Wno-avoid_default_addr_size -Wno-i2c_bus_bridge
    -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${mpc_fixtures}/mpc_board.dtb" "${dir}/mpc_board.dts"
  DEPENDS "${dir}/mpc_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
file(GLOB mpc_test_sources "${dir}/*.cpp")
set_source_files_properties(${mpc_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_MPC_I2C_FIXTURES=\"${mpc_fixtures}\""
  OBJECT_DEPENDS "${mpc_fixtures}/mpc_board.dtb")
