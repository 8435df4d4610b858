# The board's early console and legacy-port discovery, built for the host
# against the portable device-tree reader. Register accesses go through the
# accessor hooks the tests install; the board-only mapping calls are the
# tests' own (board_fakes.cpp).
set(ORVEK_PPC_UDBG_SOURCES
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/udbg.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/udbg_16550.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/legacy_serial.cpp")
add_library(orvek_test_ppc_udbg STATIC ${ORVEK_PPC_UDBG_SOURCES})
target_compile_options(orvek_test_ppc_udbg PRIVATE ${ORVEK_WARNINGS}
  -fno-exceptions -fno-rtti -fno-threadsafe-statics)
target_compile_definitions(orvek_test_ppc_udbg PRIVATE ORVEK_KERNEL=1)
# After the host's own architecture headers, so only the board's udbg and
# set-up headers come from the board tree.
target_include_directories(orvek_test_ppc_udbg AFTER PUBLIC "${CMAKE_SOURCE_DIR}/arch/powerpc/include")
target_link_libraries(orvek_test_ppc_udbg PUBLIC orvek_kernel)

include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_test_trees(SOURCES "${dir}/legacy_serial_test.cpp" TREES legacy_serial legacy_serial_pci)
set(extra_libs orvek_test_ppc_udbg)
