# The extcon tests' board: the simulated board with a connector node and a
# consumer naming it, compiled by dtc.
find_program(ORVEK_DTC dtc REQUIRED)
set(extcon_fixtures "${CMAKE_CURRENT_BINARY_DIR}/extcon_fixtures")
add_custom_command(OUTPUT "${extcon_fixtures}/extcon_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${extcon_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${extcon_fixtures}/extcon_board.dtb"
    "${dir}/extcon_board.dts"
  DEPENDS "${dir}/extcon_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
file(GLOB extcon_test_sources "${dir}/*.cpp")
set_source_files_properties(${extcon_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_EXTCON_FIXTURES=\"${extcon_fixtures}\""
  OBJECT_DEPENDS "${extcon_fixtures}/extcon_board.dtb")
