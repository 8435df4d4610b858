# The simulated board's device tree, compiled by dtc, for the programs that
# boot the host platform (unit tests, the fuzz targets that need a booted
# kernel): its path is ORVEK_HOST_DTB, built by the target orvek_host_dtb.
include_guard(GLOBAL)
find_program(ORVEK_DTC dtc REQUIRED)
set(ORVEK_HOST_DTB "${CMAKE_BINARY_DIR}/tests/host-board.dtb")
add_custom_command(OUTPUT "${ORVEK_HOST_DTB}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/tests"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -o "${ORVEK_HOST_DTB}" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts"
  COMMENT "Compiling the host board's device tree"
  VERBATIM)
add_custom_target(orvek_host_dtb DEPENDS "${ORVEK_HOST_DTB}")
