# The vDSO's data page as the time core writes it on the host, read back by
# the image's algorithm. The board's CPU-feature patching is not used here.
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_vdso_datapage
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/vdso.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/vdso32_wrapper.S")
set(extra_libs orvek_test_ppc_vdso_datapage)
list(APPEND private_dirs kernel/time)
