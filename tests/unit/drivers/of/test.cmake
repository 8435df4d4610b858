find_program(ORVEK_DTC dtc REQUIRED)
set(ORVEK_OF_TEST_DTB "${CMAKE_CURRENT_BINARY_DIR}/translate.dtb")
add_custom_command(OUTPUT "${ORVEK_OF_TEST_DTB}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -o "${ORVEK_OF_TEST_DTB}" "${dir}/translate.dts"
  DEPENDS "${dir}/translate.dts" VERBATIM)
set_source_files_properties("${dir}/of_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_OF_TEST_DTB=\"${ORVEK_OF_TEST_DTB}\""
  OBJECT_DEPENDS "${ORVEK_OF_TEST_DTB}")
