# RAM resources and the dynamic-reconfiguration memory description, built
# for the host over the portable device-tree reader and boot-time allocator,
# against trees compiled by dtc.
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_drmem "${CMAKE_SOURCE_DIR}/arch/powerpc/mm/mem_resources.cpp")

find_program(ORVEK_DTC dtc REQUIRED)
set(dtbs)
foreach(tree v1 v2 short nosize none)
  set(dtb "${CMAKE_CURRENT_BINARY_DIR}/drmem_${tree}.dtb")
  add_custom_command(OUTPUT "${dtb}"
    COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -o "${dtb}" "${dir}/${tree}.dts"
    DEPENDS "${dir}/${tree}.dts" VERBATIM)
  list(APPEND dtbs "${dtb}")
endforeach()
set_source_files_properties("${dir}/drmem_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TEST_DTB_DIR=\"${CMAKE_CURRENT_BINARY_DIR}\""
  OBJECT_DEPENDS "${dtbs}")
set(extra_libs orvek_test_ppc_drmem)
