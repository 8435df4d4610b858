# The tests reach the mount internals of fs/ beside procfs's own.
list(APPEND private_dirs fs)
# The system-wide files print the board's interrupt rows, built for the
# host.
include("${CMAKE_CURRENT_LIST_DIR}/../../arch/powerpc/host_board_lib.cmake")
orvek_host_board_lib(orvek_test_proc_board
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/irq_stat.cpp")
set(extra_libs orvek_test_proc_board)
