# The board's timebase arithmetic, its boot-time calibration and its
# real-time-clock glue, built for the host: they only compute, read the
# device tree and call the board record's hooks.
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_timebase
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/time_math.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/time_calibrate.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/time_rtc.cpp")
orvek_test_trees(SOURCES "${dir}/calibrate_test.cpp" TREES cpu-freqs cpu-nofreqs)
set(extra_libs orvek_test_ppc_timebase)
