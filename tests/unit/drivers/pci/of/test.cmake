# The PCI device-tree binding over a tree compiled by dtc: the host board's
# with the nodes of pci_of.dts, whose interrupt map intx-model writes
# together with the routing each random topology must get.
find_program(ORVEK_DTC dtc REQUIRED)
set(gen "${CMAKE_CURRENT_BINARY_DIR}/pci_of")
add_custom_command(OUTPUT "${gen}_intx.dtsi" "${gen}_intx_cases.h"
  COMMAND "${ORVEK_PYTHON3}" "${dir}/intx-model" "${gen}_intx.dtsi" "${gen}_intx_cases.h"
  DEPENDS "${dir}/intx-model" VERBATIM)
add_custom_command(OUTPUT "${gen}.dtb"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -i "${CMAKE_CURRENT_BINARY_DIR}"
    -o "${gen}.dtb" "${dir}/pci_of.dts"
  DEPENDS "${dir}/pci_of.dts" "${gen}_intx.dtsi" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
file(GLOB pci_of_sources "${dir}/*.cpp")
set_source_files_properties(${pci_of_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_PCI_OF_DTB=\"${gen}.dtb\";ORVEK_PCI_OF_CASES=\"${gen}_intx_cases.h\""
  OBJECT_DEPENDS "${gen}.dtb;${gen}_intx_cases.h")
