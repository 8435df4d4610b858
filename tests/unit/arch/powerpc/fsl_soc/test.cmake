# The SoC helpers, built for the host against a tree compiled by dtc; the
# reset control register is a recording device on the host's bus.
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_fsl_soc "${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/fsl_soc.cpp")

find_program(ORVEK_DTC dtc REQUIRED)
set(soc_dtb "${CMAKE_CURRENT_BINARY_DIR}/soc.dtb")
add_custom_command(OUTPUT "${soc_dtb}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -o "${soc_dtb}" "${dir}/soc.dts"
  DEPENDS "${dir}/soc.dts" VERBATIM)
set_source_files_properties("${dir}/fsl_soc_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TEST_DTB_DIR=\"${CMAKE_CURRENT_BINARY_DIR}\""
  OBJECT_DEPENDS "${soc_dtb}")
set(extra_libs orvek_test_ppc_fsl_soc)
