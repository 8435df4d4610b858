# The board records and the machine probe, built for the host over the
# portable device-tree reader, against the board trees compiled by dtc. The
# progress hook (the early console's) is the test's own.
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_boards
  "${CMAKE_SOURCE_DIR}/arch/powerpc/platforms/85xx/boards.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/machine_probe.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/mpic.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/fsl_mpic_err.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/cpuinfo.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/fsl_pci.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/sysdev/indirect_pci.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/pci-common.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/pci_bases.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/pci_io.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/pci_of_scan.cpp"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/dma_swiotlb.cpp")

find_program(ORVEK_DTC dtc REQUIRED)
set(board_dts_dir "${CMAKE_SOURCE_DIR}/arch/powerpc/boot/dts")
set(dtbs)
foreach(src IN ITEMS "${board_dts_dir}/br200-wp.dts" "${board_dts_dir}/ws-ap3715i.dts"
    "${board_dts_dir}/firebox-t10.dts" "${board_dts_dir}/red-15w-rev1.dts"
    "${board_dts_dir}/tl-wdr4900-v1.dts" "${dir}/two-boards.dts" "${dir}/no-board.dts")
  get_filename_component(tree "${src}" NAME_WE)
  set(dtb "${CMAKE_CURRENT_BINARY_DIR}/boards_${tree}.dtb")
  add_custom_command(OUTPUT "${dtb}"
    COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${board_dts_dir}" -o "${dtb}" "${src}"
    DEPENDS "${src}" "${board_dts_dir}/mpc8544ds-soc.dtsi" VERBATIM)
  list(APPEND dtbs "${dtb}")
endforeach()
set_source_files_properties("${dir}/boards_test.cpp" "${dir}/cpuinfo_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TEST_DTB_DIR=\"${CMAKE_CURRENT_BINARY_DIR}\""
  OBJECT_DEPENDS "${dtbs}")
set(extra_libs orvek_test_ppc_boards)
