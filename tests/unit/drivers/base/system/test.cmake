# The board tree with the bus nodes, compiled by dtc at build time.
find_program(ORVEK_DTC dtc REQUIRED)
set(ORVEK_SYSTEM_DTB "${CMAKE_CURRENT_BINARY_DIR}/system.dtb")
add_custom_command(OUTPUT "${ORVEK_SYSTEM_DTB}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${ORVEK_SYSTEM_DTB}" "${dir}/system.dts"
  DEPENDS "${dir}/system.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
set_source_files_properties("${dir}/main.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_SYSTEM_DTB=\"${ORVEK_SYSTEM_DTB}\""
  OBJECT_DEPENDS "${ORVEK_SYSTEM_DTB}")
# The simple power-managed bus driver's private header.
list(APPEND private_dirs drivers/bus)
