# The board's timebase arithmetic, built for the host: it only computes.
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_timebase
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/time_math.cpp")
set(extra_libs orvek_test_ppc_timebase)
