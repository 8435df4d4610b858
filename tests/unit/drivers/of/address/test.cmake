# The translation fixture, compiled by dtc at build time.
find_program(ORVEK_DTC dtc REQUIRED)
set(ORVEK_OF_ADDRESS_DTB "${CMAKE_CURRENT_BINARY_DIR}/of_address.dtb")
add_custom_command(OUTPUT "${ORVEK_OF_ADDRESS_DTB}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -o "${ORVEK_OF_ADDRESS_DTB}" "${dir}/address.dts"
  DEPENDS "${dir}/address.dts" VERBATIM)
set_source_files_properties("${dir}/address_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_OF_ADDRESS_DTB=\"${ORVEK_OF_ADDRESS_DTB}\""
  INCLUDE_DIRECTORIES "${CMAKE_SOURCE_DIR}/tests/unit;${CMAKE_SOURCE_DIR}/drivers/of"
  OBJECT_DEPENDS "${ORVEK_OF_ADDRESS_DTB}")
