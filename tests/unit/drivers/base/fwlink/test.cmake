# The board tree with the supplier nodes, compiled by dtc at build time.
find_program(ORVEK_DTC dtc REQUIRED)
set(ORVEK_FWLINK_DTB "${CMAKE_CURRENT_BINARY_DIR}/fwlink.dtb")
add_custom_command(OUTPUT "${ORVEK_FWLINK_DTB}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${ORVEK_FWLINK_DTB}" "${dir}/fwlink.dts"
  DEPENDS "${dir}/fwlink.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
set_source_files_properties("${dir}/main.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_FWLINK_DTB=\"${ORVEK_FWLINK_DTB}\""
  OBJECT_DEPENDS "${ORVEK_FWLINK_DTB}")
