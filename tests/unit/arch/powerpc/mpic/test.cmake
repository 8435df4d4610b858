# The MPIC driver, its error-interrupt code and its global timers, built for
# the host and run against the host platform's MPIC model, over trees
# compiled by dtc.
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_mpic
  "${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/mpic.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/fsl_mpic_err.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/mpic_timer.cpp")
orvek_test_trees(SOURCES "${dir}/mpic_test.cpp" "${dir}/mpic_timer_test.cpp"
  TREES mpic mpic-protected mpic-plain mpic-timers mpic-timers-ranges)
set(extra_libs orvek_test_ppc_mpic)
