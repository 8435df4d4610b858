find_program(ORVEK_DTC dtc REQUIRED)
set(ORVEK_POOLS_DTB "${CMAKE_CURRENT_BINARY_DIR}/pools.dtb")
add_custom_command(OUTPUT "${ORVEK_POOLS_DTB}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -o "${ORVEK_POOLS_DTB}" "${dir}/pools.dts"
  DEPENDS "${dir}/pools.dts" VERBATIM)
set_source_files_properties("${dir}/devm_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_POOLS_DTB=\"${ORVEK_POOLS_DTB}\""
  OBJECT_DEPENDS "${ORVEK_POOLS_DTB}")
