# The I2C tests' board, compiled by dtc, and the PEC vectors of the SMBus
# tests, computed by crcmod.
find_program(ORVEK_DTC dtc REQUIRED)
find_program(ORVEK_PYTHON3_SYSTEM python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(i2c_fixtures "${CMAKE_CURRENT_BINARY_DIR}/i2c_fixtures")
add_custom_command(OUTPUT "${i2c_fixtures}/i2c_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${i2c_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -Wno-interrupts_property -Wno-unit_address_vs_reg -Wno-i2c_bus_reg
    -Wno-avoid_default_addr_size -Wno-i2c_bus_bridge
    -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${i2c_fixtures}/i2c_board.dtb" "${dir}/i2c_board.dts"
  DEPENDS "${dir}/i2c_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
add_custom_command(OUTPUT "${i2c_fixtures}/pec_vectors.h"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${i2c_fixtures}"
  COMMAND "${ORVEK_PYTHON3_SYSTEM}" "${dir}/pec_vectors.py" "${i2c_fixtures}/pec_vectors.h"
  DEPENDS "${dir}/pec_vectors.py" VERBATIM)
file(GLOB i2c_test_sources "${dir}/*.cpp")
set_source_files_properties(${i2c_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_I2C_FIXTURES=\"${i2c_fixtures}\";ORVEK_I2C_PEC_VECTORS=\"${i2c_fixtures}/pec_vectors.h\""
  OBJECT_DEPENDS "${i2c_fixtures}/i2c_board.dtb;${i2c_fixtures}/pec_vectors.h")
