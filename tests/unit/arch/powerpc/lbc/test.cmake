# The local bus controller, the legacy CMOS clock device and the CPM set-up,
# built for the host: the board boots through its initcalls from a tree with
# the controller, the clock and a CPM (compiled by dtc), the controller's
# registers a model on the host's bus.
set(own_program TRUE)
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_lbc
  "${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/fsl_lbc.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/rtc_cmos_setup.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/cpm_common.cpp")
find_program(ORVEK_DTC dtc REQUIRED)
set(lbc_fixtures "${CMAKE_CURRENT_BINARY_DIR}/lbc_fixtures")
add_custom_command(OUTPUT "${lbc_fixtures}/lbc.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${lbc_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -Wno-unit_address_vs_reg -Wno-interrupts_property -Wno-simple_bus_reg
    -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${lbc_fixtures}/lbc.dtb" "${dir}/lbc.dts"
  DEPENDS "${dir}/lbc.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
file(GLOB lbc_test_sources "${dir}/*.cpp")
set_source_files_properties(${lbc_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_LBC_DTB=\"${lbc_fixtures}/lbc.dtb\""
  OBJECT_DEPENDS "${lbc_fixtures}/lbc.dtb")
set(extra_libs orvek_test_ppc_lbc)
