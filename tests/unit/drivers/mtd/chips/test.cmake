# The board tree with the flash windows the chip models in main.cpp answer.
find_program(ORVEK_DTC dtc REQUIRED)
set(nor_dtb "${CMAKE_CURRENT_BINARY_DIR}/nor_fixtures/nor_board.dtb")
add_custom_command(OUTPUT "${nor_dtb}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/nor_fixtures"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${nor_dtb}" "${dir}/nor_board.dts"
  DEPENDS "${dir}/nor_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
file(GLOB nor_test_sources "${dir}/*.cpp")
set_source_files_properties(${nor_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_NOR_DTB=\"${nor_dtb}\""
  OBJECT_DEPENDS "${nor_dtb}")
# The physmap tests list the registered devices through the MTD core.
list(APPEND private_dirs drivers/mtd)
