# The Freescale PCI/PCIe host bridge and the board's host-controller code,
# built for the host against the host platform's controller model, over a
# tree compiled by dtc.
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_fsl_pci
  "${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/fsl_pci.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/indirect_pci.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/pci-common.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/pci_bases.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/pci_io.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/pci_of_scan.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/dma_swiotlb.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/machine_probe.cpp")
find_program(ORVEK_DTC dtc REQUIRED)
add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/fsl_pci.dtb"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures"
    -o "${CMAKE_CURRENT_BINARY_DIR}/fsl_pci.dtb" "${dir}/fsl_pci.dts"
  DEPENDS "${dir}/fsl_pci.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
file(GLOB fsl_pci_test_sources "${dir}/*.cpp")
set_source_files_properties(${fsl_pci_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TEST_DTB_DIR=\"${CMAKE_CURRENT_BINARY_DIR}\""
  OBJECT_DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/fsl_pci.dtb")
set(extra_libs orvek_test_ppc_fsl_pci)
