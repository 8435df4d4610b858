# The board's early console and legacy-port discovery, built for the host
# against the portable device-tree reader. Register accesses go through the
# accessor hooks the tests install; the early device mapping is the tests'
# own (board_fakes.cpp).
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_udbg
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/udbg.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/udbg_16550.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/legacy_serial.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/pci-common.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/pci_bases.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/pci_of_scan.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/pci_io.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/dma_swiotlb.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/machine_probe.cpp")
orvek_test_trees(SOURCES "${dir}/legacy_serial_test.cpp" TREES legacy_serial legacy_serial_pci)
set(extra_libs orvek_test_ppc_udbg "-Wl,--wrap=_ZN5orvek13early_ioremapEjm")
