# The nodes the helpers read, compiled by dtc.
find_program(ORVEK_DTC dtc REQUIRED)
set(of_net_dtb "${CMAKE_CURRENT_BINARY_DIR}/of_net_nodes.dtb")
add_custom_command(OUTPUT "${of_net_dtb}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -o "${of_net_dtb}" "${dir}/nodes.dts"
  DEPENDS "${dir}/nodes.dts" VERBATIM)
set_source_files_properties("${dir}/of_net_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_OF_NET_DTB=\"${of_net_dtb}\""
  OBJECT_DEPENDS "${of_net_dtb}")
# The managed registration tests register test NICs too.
list(APPEND extra_libs orvek_test_nic)
