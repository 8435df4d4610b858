# The LED tests boot the simulated board with LED nodes, compiled by dtc,
# and see the LED core's private header.
find_program(ORVEK_DTC dtc REQUIRED)
set(leds_fixtures "${CMAKE_CURRENT_BINARY_DIR}/leds_fixtures")
add_custom_command(OUTPUT "${leds_fixtures}/leds_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${leds_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${leds_fixtures}/leds_board.dtb"
    "${dir}/leds_board.dts"
  DEPENDS "${dir}/leds_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
file(GLOB leds_test_sources "${dir}/*.cpp")
set_source_files_properties(${leds_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_LEDS_FIXTURES=\"${leds_fixtures}\""
  OBJECT_DEPENDS "${leds_fixtures}/leds_board.dtb")
set(own_program TRUE)
# The machine's restart is wrapped: the reboot test reports what the LEDs
# show at that point and ends its process there.
set(extra_libs "-Wl,--wrap=_ZN5orvek15machine_restartEPc")
