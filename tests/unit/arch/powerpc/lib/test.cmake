# The board's branch encoders, feature fix-ups and CPU table, built for the
# host: they only compute and store words. The instruction stores and the
# CPU set-up hook's vector writes are the tests' own (fakes.cpp).
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_branch
  "${CMAKE_SOURCE_DIR}/arch/powerpc/lib/branch.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/lib/feature-fixups.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/cputable.cpp")
set(extra_libs orvek_test_ppc_branch)
