# The fixup tests add rows of their own to the kernel's fixup tables, which
# every directory of a shared program would see: a program of its own.
set(own_program TRUE)

# The "pci=" values and device-list entries that options-model writes, with
# the settings and answers its model of the option and the entry formats
# gives for each.
set(cases "${CMAKE_CURRENT_BINARY_DIR}/pci_options_cases.h")
add_custom_command(OUTPUT "${cases}"
  COMMAND "${ORVEK_PYTHON3}" "${dir}/options-model" "${cases}"
  DEPENDS "${dir}/options-model" VERBATIM)
set_source_files_properties("${dir}/options_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_PCI_OPTION_CASES=\"${cases}\""
  OBJECT_DEPENDS "${cases}")

# The /proc tests read the listing through procfs's private records.
list(APPEND private_dirs fs)

# The expansion ROM windows and VPD EEPROMs that pci-images writes, read by
# the ROM and VPD tests from that directory.
set(images "${CMAKE_CURRENT_BINARY_DIR}/pci_images")
add_custom_command(OUTPUT "${images}/rom_last_32k.bin"
  COMMAND "${ORVEK_PYTHON3}" "${dir}/pci-images" "${images}"
  DEPENDS "${dir}/pci-images" VERBATIM)
set_source_files_properties("${dir}/rom_test.cpp" "${dir}/vpd_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_PCI_IMAGES=\"${images}\""
  OBJECT_DEPENDS "${images}/rom_last_32k.bin")
