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

find_program(ORVEK_DTC dtc REQUIRED)
set(dtbs)
foreach(tree legacy_serial legacy_serial_pci)
  set(dtb "${CMAKE_CURRENT_BINARY_DIR}/${tree}.dtb")
  add_custom_command(OUTPUT "${dtb}"
    COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -o "${dtb}" "${dir}/${tree}.dts"
    DEPENDS "${dir}/${tree}.dts" VERBATIM)
  list(APPEND dtbs "${dtb}")
endforeach()
set_source_files_properties("${dir}/legacy_serial_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TEST_DTB_DIR=\"${CMAKE_CURRENT_BINARY_DIR}\""
  OBJECT_DEPENDS "${dtbs}")
set(extra_libs orvek_test_ppc_udbg)
