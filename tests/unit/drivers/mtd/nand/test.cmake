# The board tree with the NAND nodes of the ECC-setting tests, and the
# Python rendering of the Hamming code.
find_program(ORVEK_DTC dtc REQUIRED)
find_program(ORVEK_PYTHON3_SYSTEM python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(nand_fixtures "${CMAKE_CURRENT_BINARY_DIR}/nand_fixtures")
add_custom_command(OUTPUT "${nand_fixtures}/nand_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${nand_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -Wno-interrupts_property -Wno-gpios_property -I dts -O dtb
    -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${nand_fixtures}/nand_board.dtb" "${dir}/nand_board.dts"
  DEPENDS "${dir}/nand_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
# The parameter pages of the scan tests' chips, with their CRCs from crcmod.
add_custom_command(OUTPUT "${nand_fixtures}/param.stamp"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${nand_fixtures}"
  COMMAND "${ORVEK_PYTHON3_SYSTEM}" "${dir}/param_pages.py" "${nand_fixtures}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${nand_fixtures}/param.stamp"
  DEPENDS "${dir}/param_pages.py" VERBATIM)
file(GLOB nand_test_sources "${dir}/*.cpp")
set_source_files_properties(${nand_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_NAND_DTB=\"${nand_fixtures}/nand_board.dtb\";ORVEK_PYTHON3=\"${ORVEK_PYTHON3_SYSTEM}\";ORVEK_HAMMING_ORACLE=\"${dir}/hamming_oracle.py\";ORVEK_NAND_FIXTURES=\"${nand_fixtures}\""
  OBJECT_DEPENDS "${nand_fixtures}/nand_board.dtb;${nand_fixtures}/param.stamp")
# The character-device tests open their nodes on a tmpfs root.
list(APPEND private_dirs fs drivers/mtd)
