# The EDAC tests record panics instead of stopping the board: panic is
# wrapped, so the directory keeps its program to itself. The board tree
# with the DDR and L2 controllers is compiled by dtc, and ecc-oracle writes
# the single-bit error cases of the DDR controller's ECC.
set(own_program TRUE)
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek5panicEPKcz)
find_program(ORVEK_DTC dtc REQUIRED)
set(edac_fixtures "${CMAKE_CURRENT_BINARY_DIR}/edac_fixtures")
add_custom_command(OUTPUT "${edac_fixtures}/edac_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${edac_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -Wno-unit_address_vs_reg -Wno-unique_unit_address -Wno-interrupts_property
    -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${edac_fixtures}/edac_board.dtb" "${dir}/edac_board.dts"
  DEPENDS "${dir}/edac_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
add_custom_command(OUTPUT "${edac_fixtures}/ecc_cases.h"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${edac_fixtures}"
  COMMAND "${ORVEK_PYTHON3}" "${dir}/ecc-oracle" "${edac_fixtures}/ecc_cases.h"
  DEPENDS "${dir}/ecc-oracle" VERBATIM)
file(GLOB edac_test_sources "${dir}/*.cpp")
set_source_files_properties(${edac_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_EDAC_FIXTURES=\"${edac_fixtures}\";ORVEK_EDAC_ECC_CASES=\"${edac_fixtures}/ecc_cases.h\""
  OBJECT_DEPENDS "${edac_fixtures}/edac_board.dtb;${edac_fixtures}/ecc_cases.h")
