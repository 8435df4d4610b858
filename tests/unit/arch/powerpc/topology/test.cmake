# The board's CPU device and cache directories, built for the host, over the
# simulated board's tree with the board's cache properties added (compiled by
# dtc at build time).
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_topology
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/cpu_topology.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/cache_sysfs.cpp")
find_program(ORVEK_DTC dtc REQUIRED)
set(ORVEK_CACHES_DTB "${CMAKE_CURRENT_BINARY_DIR}/caches.dtb")
add_custom_command(OUTPUT "${ORVEK_CACHES_DTB}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${ORVEK_CACHES_DTB}" "${dir}/caches.dts"
  DEPENDS "${dir}/caches.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
set_source_files_properties("${dir}/topology_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_CACHES_DTB=\"${ORVEK_CACHES_DTB}\""
  OBJECT_DEPENDS "${ORVEK_CACHES_DTB}")
set(extra_libs orvek_test_ppc_topology)
