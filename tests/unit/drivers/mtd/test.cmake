# The board tree with the flash nodes of the registry tests, the board trees
# of arch/powerpc/boot/dts with their fdtget listings, small trees of the
# device-tree parser cases, and the firmware images made by the real tools.
find_program(ORVEK_DTC dtc REQUIRED)
find_program(ORVEK_FDTGET fdtget REQUIRED)
set(mtd_fixtures "${CMAKE_CURRENT_BINARY_DIR}/mtd_fixtures")
set(mtd_boards "${CMAKE_SOURCE_DIR}/arch/powerpc/boot/dts")
set(mtd_dtc "${ORVEK_DTC}" -q -Wno-interrupts_property -Wno-gpios_property -I dts -O dtb)
set(mtd_outputs)
add_custom_command(OUTPUT "${mtd_fixtures}/mtd_board.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${mtd_fixtures}"
  COMMAND ${mtd_dtc} -i "${CMAKE_SOURCE_DIR}/tests/fixtures" -o "${mtd_fixtures}/mtd_board.dtb" "${dir}/mtd_board.dts"
  DEPENDS "${dir}/mtd_board.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
list(APPEND mtd_outputs "${mtd_fixtures}/mtd_board.dtb")
foreach(board mpc8544ds tl-wdr4900-v1 br200-wp ws-ap3715i firebox-t10 red-15w-rev1)
  add_custom_command(OUTPUT "${mtd_fixtures}/${board}.dtb" "${mtd_fixtures}/${board}.parts"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${mtd_fixtures}"
    COMMAND ${mtd_dtc} -i "${mtd_boards}" -o "${mtd_fixtures}/${board}.dtb" "${mtd_boards}/${board}.dts"
    COMMAND "${ORVEK_PYTHON3}" "${dir}/flash_parts.py" "${ORVEK_FDTGET}" "${mtd_fixtures}/${board}.dtb"
      "${mtd_fixtures}/${board}.parts"
    DEPENDS "${mtd_boards}/${board}.dts" "${mtd_boards}/mpc8544ds-soc.dtsi" "${dir}/flash_parts.py" VERBATIM)
  list(APPEND mtd_outputs "${mtd_fixtures}/${board}.dtb")
endforeach()
foreach(tree ofpart_cases)
  add_custom_command(OUTPUT "${mtd_fixtures}/${tree}.dtb"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${mtd_fixtures}"
    COMMAND ${mtd_dtc} -o "${mtd_fixtures}/${tree}.dtb" "${dir}/${tree}.dts"
    DEPENDS "${dir}/${tree}.dts" VERBATIM)
  list(APPEND mtd_outputs "${mtd_fixtures}/${tree}.dtb")
endforeach()
set(mtd_make_firmware "${CMAKE_SOURCE_DIR}/tests/fixtures/flash/make-firmware")
add_custom_command(OUTPUT "${mtd_fixtures}/firmware/index"
  COMMAND "${ORVEK_PYTHON3}" "${mtd_make_firmware}" "${mtd_fixtures}/firmware"
  DEPENDS "${mtd_make_firmware}" VERBATIM)
list(APPEND mtd_outputs "${mtd_fixtures}/firmware/index")
file(GLOB mtd_test_sources "${dir}/*.cpp")
set_source_files_properties(${mtd_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_MTD_FIXTURES=\"${mtd_fixtures}\""
  OBJECT_DEPENDS "${mtd_outputs}")
# The character-device tests open their nodes on a tmpfs root.
list(APPEND private_dirs fs)
# The mount tests resolve block-device paths through their own lookup.
list(APPEND extra_libs "-Wl,--wrap=_ZN5orvek11lookup_bdevEPKcPj")
