# The reader, graph and supplier fixture, compiled by dtc at build time.
find_program(ORVEK_DTC dtc REQUIRED)
set(ORVEK_OF_PROPERTY_DTB "${CMAKE_CURRENT_BINARY_DIR}/of_property.dtb")
add_custom_command(OUTPUT "${ORVEK_OF_PROPERTY_DTB}"
  COMMAND "${ORVEK_DTC}" -q -Wno-gpios_property -I dts -O dtb -o "${ORVEK_OF_PROPERTY_DTB}" "${dir}/property.dts"
  DEPENDS "${dir}/property.dts" VERBATIM)
set_source_files_properties("${dir}/property_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_OF_PROPERTY_DTB=\"${ORVEK_OF_PROPERTY_DTB}\""
  INCLUDE_DIRECTORIES "${CMAKE_SOURCE_DIR}/tests/unit"
  OBJECT_DEPENDS "${ORVEK_OF_PROPERTY_DTB}")
