# The simulated board's tree with two coherent-pool regions, compiled by dtc
# at build time.
find_program(ORVEK_DTC dtc REQUIRED)
set(ORVEK_DMA_REGIONS_DTB "${CMAKE_CURRENT_BINARY_DIR}/dma_regions.dtb")
add_custom_command(OUTPUT "${ORVEK_DMA_REGIONS_DTB}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${ORVEK_DMA_REGIONS_DTB}" "${dir}/dma_regions.dts"
  DEPENDS "${dir}/dma_regions.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
set_source_files_properties("${dir}/main.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_DMA_REGIONS_DTB=\"${ORVEK_DMA_REGIONS_DTB}\""
  OBJECT_DEPENDS "${ORVEK_DMA_REGIONS_DTB}")
# The address and limit helpers private to the mapping code.
list(APPEND private_dirs kernel/dma)
