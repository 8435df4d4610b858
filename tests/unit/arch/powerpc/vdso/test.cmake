# The vDSO's kernel side built for the host, with the image the board's
# tool-chain linked (ORVEK_VDSO32_IMAGE) and the board's readelf to check
# it. The CPU-feature patching is the tests' own; the mappings go into a
# test address space (the mapping tests' support of mm/vma).
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_vdso
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/vdso.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/vdso32_wrapper.S")
find_program(ORVEK_PPC_READELF powerpc-linux-gnu-readelf REQUIRED)
set_source_files_properties("${dir}/image_test.cpp" PROPERTIES COMPILE_DEFINITIONS
  "ORVEK_VDSO32_IMAGE=\"${ORVEK_VDSO32}\";ORVEK_PPC_READELF=\"${ORVEK_PPC_READELF}\"")
set(extra_libs orvek_test_ppc_vdso)
list(APPEND private_dirs mm kernel/futex)
