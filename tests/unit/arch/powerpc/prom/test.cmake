# The board's early device-tree scan and CPU table, built for the host over
# the portable device-tree reader, against trees compiled by dtc. The
# board-only calls (PVR, boot-mapping limit, CPU set-up hook) and the
# boot-time allocator's reservations are the tests' own (fakes in the test).
# The header names physical CPU 0 as the boot CPU in every tree.
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_prom
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/prom.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/cputable.cpp")

find_program(ORVEK_DTC dtc REQUIRED)
set(dtbs)
foreach(tree basic limits threads nocpu plain features high)
  set(dtb "${CMAKE_CURRENT_BINARY_DIR}/prom_${tree}.dtb")
  add_custom_command(OUTPUT "${dtb}"
    COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -b 0 -o "${dtb}" "${dir}/${tree}.dts"
    DEPENDS "${dir}/${tree}.dts" VERBATIM)
  list(APPEND dtbs "${dtb}")
endforeach()
set_source_files_properties("${dir}/prom_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TEST_DTB_DIR=\"${CMAKE_CURRENT_BINARY_DIR}\""
  OBJECT_DEPENDS "${dtbs}")
# The test replaces the boot-time allocator's calls the scan makes: it
# records the reservations and memory checks and answers them itself.
set(extra_libs orvek_test_ppc_prom
  "-Wl,--wrap=_ZN5orvek16memblock_reserveEjj"
  "-Wl,--wrap=_ZN5orvek18memblock_is_memoryEj"
  "-Wl,--wrap=_ZN5orvek29memblock_enforce_memory_limitEj"
  "-Wl,--wrap=_ZN5orvek22memblock_alloc_try_nidEjjjji")
