# The board's signal frames built for the host, delivering into simulated
# user memory of the test's task. The cache flush of the trampoline is the
# test's own.
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_signal "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/signal_32.cpp")
set(extra_libs orvek_test_ppc_signal)
