# The board's speculation reports, performance-monitor reservation, chip
# identifiers and DMA-mask forward, built for the host. The early device-tree
# scan's board-only calls, the barrier patching and the default interrupt
# handler are the tests' own; the chip-id tree is compiled by dtc.
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_security
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/speculation.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/pmc.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/prom.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/cputable.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/machine_probe.cpp")
orvek_test_trees(SOURCES "${dir}/chip_id_test.cpp" TREES chip_id)
set(extra_libs orvek_test_ppc_security)
