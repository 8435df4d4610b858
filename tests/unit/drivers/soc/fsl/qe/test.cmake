# The QUICC Engine tests' board (the simulated board with a QE node, compiled
# by dtc) and their microcode images, built by a python script with the CRC
# computed by crcmod.
find_program(ORVEK_DTC dtc REQUIRED)
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(qe_fixtures "${CMAKE_CURRENT_BINARY_DIR}/qe_fixtures")
set(qe_images shared.bin split.bin code_in_header.bin code_past_end.bin wrapping_length.bin long_id.bin)
list(TRANSFORM qe_images PREPEND "${qe_fixtures}/" OUTPUT_VARIABLE qe_image_paths)
add_custom_command(OUTPUT "${qe_fixtures}/qe_board.dtb" ${qe_image_paths}
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${qe_fixtures}"
  COMMAND "${ORVEK_DTC}" -q -Wno-unit_address_vs_reg -Wno-avoid_unnecessary_addr_size -Wno-unique_unit_address
    -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${qe_fixtures}/qe_board.dtb" "${dir}/qe_board.dts"
  COMMAND "${ORVEK_PYTHON3}" "${dir}/make_firmware.py" "${qe_fixtures}"
  DEPENDS "${dir}/qe_board.dts" "${dir}/make_firmware.py" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts"
  VERBATIM)
# The UCC Ethernet frames exchanged with the lwIP host are read back by the
# protocol analyser.
find_program(ORVEK_TSHARK tshark REQUIRED)
file(GLOB qe_test_sources "${dir}/*.cpp")
set_source_files_properties(${qe_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_QE_FIXTURES=\"${qe_fixtures}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${qe_fixtures}/qe_board.dtb;${qe_image_paths}")
# The UCC Ethernet tests read the driver's private header.
list(APPEND private_dirs drivers/net/ethernet/freescale)
# and talk to an lwIP host over the QE model's wire.
list(APPEND extra_libs orvek_lwip_peer)
set(own_program TRUE)
