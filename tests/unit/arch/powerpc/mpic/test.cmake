# The MPIC driver, its error-interrupt code and its global timers, built for the host and run
# against the host platform's MPIC model, over trees compiled by dtc.
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_mpic
  "${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/mpic.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/fsl_mpic_err.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/mpic_timer.cpp")

find_program(ORVEK_DTC dtc REQUIRED)
set(dtbs)
foreach(tree mpic mpic-protected mpic-plain mpic-timers mpic-timers-ranges)
  set(dtb "${CMAKE_CURRENT_BINARY_DIR}/${tree}.dtb")
  add_custom_command(OUTPUT "${dtb}"
    COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -o "${dtb}" "${dir}/${tree}.dts"
    DEPENDS "${dir}/${tree}.dts" VERBATIM)
  list(APPEND dtbs "${dtb}")
endforeach()
set_source_files_properties("${dir}/mpic_test.cpp" "${dir}/mpic_timer_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TEST_DTB_DIR=\"${CMAKE_CURRENT_BINARY_DIR}\""
  OBJECT_DEPENDS "${dtbs}")
set(extra_libs orvek_test_ppc_mpic)
