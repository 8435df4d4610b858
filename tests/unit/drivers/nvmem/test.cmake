# The NVMEM tests' board: the simulated board with provider and consumer
# nodes, compiled by dtc.
find_program(ORVEK_DTC dtc REQUIRED)
set(nvmem_fixtures "${CMAKE_CURRENT_BINARY_DIR}/nvmem_fixtures")
add_custom_command(OUTPUT "${nvmem_fixtures}/nvmem_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${nvmem_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${nvmem_fixtures}/nvmem_board.dtb"
    "${dir}/nvmem_board.dts"
  DEPENDS "${dir}/nvmem_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
file(GLOB nvmem_test_sources "${dir}/*.cpp")
set_source_files_properties(${nvmem_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_NVMEM_FIXTURES=\"${nvmem_fixtures}\""
  OBJECT_DEPENDS "${nvmem_fixtures}/nvmem_board.dtb")
