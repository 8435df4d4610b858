# The SPE floating-point emulation built for the host. The arithmetic is
# checked against the host's own IEEE 754 unit, so the reference side is
# compiled for SSE (the x87 unit would round twice).
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_math_emu "${CMAKE_SOURCE_DIR}/arch/powerpc/math-emu/math_efp.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/traps_spe.cpp")
set(extra_libs orvek_test_ppc_math_emu)
set_source_files_properties("${CMAKE_CURRENT_LIST_DIR}/ieee754_test.cpp" PROPERTIES COMPILE_OPTIONS "-msse2;-mfpmath=sse")
