# The thermal tests' board: the simulated board with sensors, cooling devices
# and thermal zones, compiled by dtc.
find_program(ORVEK_DTC dtc REQUIRED)
set(thermal_fixtures "${CMAKE_CURRENT_BINARY_DIR}/thermal_fixtures")
add_custom_command(OUTPUT "${thermal_fixtures}/thermal_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${thermal_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${thermal_fixtures}/thermal_board.dtb"
    "${dir}/thermal_board.dts"
  DEPENDS "${dir}/thermal_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
file(GLOB thermal_test_sources "${dir}/*.cpp")
set_source_files_properties(${thermal_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_THERMAL_FIXTURES=\"${thermal_fixtures}\""
  OBJECT_DEPENDS "${thermal_fixtures}/thermal_board.dtb")
# A critical trip's shutdown request is recorded, not carried out.
set(own_program TRUE)
set(extra_libs "-Wl,--wrap=_ZN5orvek22hw_protection_shutdownEPKci")
