# The instruction decoder and emulator, the alignment fix-up and the
# program-check emulation, built for the host. Memory and the processor
# underneath are the tests' model (memory_model.cpp).
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_sstep
  "${CMAKE_SOURCE_DIR}/arch/powerpc/lib/sstep.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/align.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/emulate.cpp")
set(extra_libs orvek_test_ppc_sstep)
