# The board tree is compiled by dtc at build time; the test reads the blob
# from the path given in ORVEK_TEST_DTB.
find_program(ORVEK_DTC dtc REQUIRED)
set(dtb "${CMAKE_CURRENT_BINARY_DIR}/deps_fdt_board.dtb")
add_custom_command(OUTPUT "${dtb}"
  COMMAND "${ORVEK_DTC}" -I dts -O dtb -o "${dtb}" "${dir}/board.dts"
  DEPENDS "${dir}/board.dts" VERBATIM)
add_custom_target(${name}_dtb DEPENDS "${dtb}")
add_library(${name}_fixture INTERFACE)
target_compile_definitions(${name}_fixture INTERFACE ORVEK_TEST_DTB="${dtb}")
add_dependencies(${name}_fixture ${name}_dtb)
set(extra_libs ${name}_fixture)
