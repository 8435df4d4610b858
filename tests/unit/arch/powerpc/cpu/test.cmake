# The CPU layer's interrupt statistics, interrupt-number look-ups and the
# port-access search of the machine check, built for the host.
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_cpu
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/irq_stat.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/mce_port.cpp")
set(extra_libs orvek_test_ppc_cpu)
