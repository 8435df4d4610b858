# The power-supply tests' board: the simulated board with battery nodes and
# supplies naming them, compiled by dtc; the curve cases come from a python3
# model of the interpolation with C's truncating division.
find_program(ORVEK_DTC dtc REQUIRED)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(psy_fixtures "${CMAKE_CURRENT_BINARY_DIR}/psy_fixtures")
add_custom_command(OUTPUT "${psy_fixtures}/psy_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${psy_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${psy_fixtures}/psy_board.dtb"
    "${dir}/psy_board.dts"
  DEPENDS "${dir}/psy_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
add_custom_command(OUTPUT "${psy_fixtures}/curve_cases.inc"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${psy_fixtures}"
  COMMAND "${ORVEK_PYTHON3}" "${dir}/curve_oracle.py" "${psy_fixtures}/curve_cases.inc"
  DEPENDS "${dir}/curve_oracle.py" VERBATIM)
file(GLOB psy_test_sources "${dir}/*.cpp")
set_source_files_properties(${psy_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_PSY_FIXTURES=\"${psy_fixtures}\";ORVEK_PSY_CURVES=\"${psy_fixtures}/curve_cases.inc\""
  OBJECT_DEPENDS "${psy_fixtures}/psy_board.dtb;${psy_fixtures}/curve_cases.inc")
