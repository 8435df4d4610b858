# The simulated board's tree with a command line that forces a small bounce
# pool, compiled by dtc at build time.
find_program(ORVEK_DTC dtc REQUIRED)
set(ORVEK_FORCED_DTB "${CMAKE_CURRENT_BINARY_DIR}/bounce_forced.dtb")
add_custom_command(OUTPUT "${ORVEK_FORCED_DTB}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${ORVEK_FORCED_DTB}" "${dir}/forced.dts"
  DEPENDS "${dir}/forced.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
set_source_files_properties("${dir}/bounce_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_FORCED_DTB=\"${ORVEK_FORCED_DTB}\""
  OBJECT_DEPENDS "${ORVEK_FORCED_DTB}")
