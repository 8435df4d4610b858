find_program(ORVEK_DTC dtc REQUIRED)
find_program(ORVEK_FDTGET fdtget REQUIRED)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(ORVEK_OF_TEST_DTB "${CMAKE_CURRENT_BINARY_DIR}/translate.dtb")
add_custom_command(OUTPUT "${ORVEK_OF_TEST_DTB}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -o "${ORVEK_OF_TEST_DTB}" "${dir}/translate.dts"
  DEPENDS "${dir}/translate.dts" VERBATIM)
set_source_files_properties("${dir}/of_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_OF_TEST_DTB=\"${ORVEK_OF_TEST_DTB}\""
  OBJECT_DEPENDS "${ORVEK_OF_TEST_DTB}")

# The fixtures of the live-tree tests, in one directory: the look-up tree, the
# board trees and generated trees, each with the listing fdtget reads from it.
# dtc checks interrupt and gpio lists by following them, which never ends on
# the malformed lists of the look-up tree; those checks are off.
set(of_fixtures "${CMAKE_CURRENT_BINARY_DIR}/of_fixtures")
set(of_gen "${CMAKE_SOURCE_DIR}/tests/fixtures/devtree/gen_tree.py")
set(of_lister "${CMAKE_SOURCE_DIR}/tests/fixtures/devtree/fdt_listing.py")
set(of_boards "${CMAKE_SOURCE_DIR}/arch/powerpc/boot/dts")
set(of_dtc "${ORVEK_DTC}" -q -Wno-interrupts_property -Wno-gpios_property -I dts -O dtb -i "${of_boards}")
set(of_outputs)
add_custom_command(OUTPUT "${of_fixtures}/lookup.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${of_fixtures}"
  COMMAND ${of_dtc} -o "${of_fixtures}/lookup.dtb" "${dir}/lookup.dts"
  DEPENDS "${dir}/lookup.dts" VERBATIM)
list(APPEND of_outputs "${of_fixtures}/lookup.dtb")
foreach(board mpc8544ds tl-wdr4900-v1 br200-wp ws-ap3715i firebox-t10 red-15w-rev1)
  add_custom_command(OUTPUT "${of_fixtures}/${board}.dtb" "${of_fixtures}/${board}.lst"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${of_fixtures}"
    COMMAND ${of_dtc} -o "${of_fixtures}/${board}.dtb" "${of_boards}/${board}.dts"
    COMMAND "${ORVEK_PYTHON3}" "${of_lister}" "${ORVEK_FDTGET}" "${of_fixtures}/${board}.dtb" "${of_fixtures}/${board}.lst"
    DEPENDS "${of_boards}/${board}.dts" "${of_boards}/mpc8544ds-soc.dtsi" "${of_lister}" VERBATIM)
  list(APPEND of_outputs "${of_fixtures}/${board}.dtb")
endforeach()
foreach(seed 1 2 3 4)
  add_custom_command(OUTPUT "${of_fixtures}/random${seed}.dtb" "${of_fixtures}/random${seed}.lst"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${of_fixtures}"
    COMMAND "${ORVEK_PYTHON3}" "${of_gen}" random ${seed} > "${of_fixtures}/random${seed}.dts"
    COMMAND ${of_dtc} -o "${of_fixtures}/random${seed}.dtb" "${of_fixtures}/random${seed}.dts"
    COMMAND "${ORVEK_PYTHON3}" "${of_lister}" "${ORVEK_FDTGET}" "${of_fixtures}/random${seed}.dtb" "${of_fixtures}/random${seed}.lst"
    DEPENDS "${of_gen}" "${of_lister}" VERBATIM)
  list(APPEND of_outputs "${of_fixtures}/random${seed}.dtb")
endforeach()
add_custom_command(OUTPUT "${of_fixtures}/deep70.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${of_fixtures}"
  COMMAND "${ORVEK_PYTHON3}" "${of_gen}" deep 70 > "${of_fixtures}/deep70.dts"
  COMMAND ${of_dtc} -o "${of_fixtures}/deep70.dtb" "${of_fixtures}/deep70.dts"
  DEPENDS "${of_gen}" VERBATIM)
add_custom_command(OUTPUT "${of_fixtures}/bulk1000.dtb" "${of_fixtures}/bulk1000.lst"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${of_fixtures}"
  COMMAND "${ORVEK_PYTHON3}" "${of_gen}" bulk 1000 mpc8544ds-soc.dtsi MPC8544DS MPC8544DS MPC85xxDS
    > "${of_fixtures}/bulk1000.dts"
  COMMAND ${of_dtc} -o "${of_fixtures}/bulk1000.dtb" "${of_fixtures}/bulk1000.dts"
  COMMAND "${ORVEK_PYTHON3}" "${of_lister}" "${ORVEK_FDTGET}" "${of_fixtures}/bulk1000.dtb" "${of_fixtures}/bulk1000.lst"
  DEPENDS "${of_gen}" "${of_lister}" "${of_boards}/mpc8544ds-soc.dtsi" VERBATIM)
list(APPEND of_outputs "${of_fixtures}/deep70.dtb" "${of_fixtures}/bulk1000.dtb")
set_source_files_properties("${dir}/lookup_test.cpp" "${dir}/unflatten_test.cpp" "${dir}/early_scan_test.cpp"
  PROPERTIES COMPILE_DEFINITIONS "ORVEK_OF_FIXTURES=\"${of_fixtures}\""
  OBJECT_DEPENDS "${of_outputs}")

# The reserved-memory tree.
add_custom_command(OUTPUT "${of_fixtures}/reserved.dtb"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${of_fixtures}"
  COMMAND ${of_dtc} -o "${of_fixtures}/reserved.dtb" "${dir}/reserved.dts"
  DEPENDS "${dir}/reserved.dts" VERBATIM)
set_source_files_properties("${dir}/reserved_mem_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_OF_FIXTURES=\"${of_fixtures}\""
  OBJECT_DEPENDS "${of_fixtures}/reserved.dtb;${of_fixtures}/mpc8544ds.dtb")
