# The SoC helpers, built for the host against a tree compiled by dtc; the
# reset control register is a recording device on the host's bus.
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_fsl_soc "${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/fsl_soc.cpp")
orvek_test_trees(SOURCES "${dir}/fsl_soc_test.cpp" TREES soc)
set(extra_libs orvek_test_ppc_fsl_soc)
