# The board trees and the test tree, compiled by dtc; for each board the
# devices its bus probe must create, derived by a script from dtc's source
# form of the blob.
find_program(ORVEK_DTC dtc REQUIRED)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(ofp_out "${CMAKE_CURRENT_BINARY_DIR}/of_platform_fixtures")
set(ofp_boards "${CMAKE_SOURCE_DIR}/arch/powerpc/boot/dts")
set(ofp_outputs)
foreach(board mpc8544ds tl-wdr4900-v1 br200-wp ws-ap3715i firebox-t10 red-15w-rev1)
  add_custom_command(OUTPUT "${ofp_out}/${board}.dtb" "${ofp_out}/${board}.devices"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${ofp_out}"
    COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${ofp_boards}" -o "${ofp_out}/${board}.dtb" "${ofp_boards}/${board}.dts"
    COMMAND "${ORVEK_PYTHON3}" "${dir}/bus_probe_names.py" "${ORVEK_DTC}" "${ofp_out}/${board}.dtb"
      "${dir}/bus_table.txt" "${ofp_out}/${board}.devices"
    DEPENDS "${ofp_boards}/${board}.dts" "${ofp_boards}/mpc8544ds-soc.dtsi" "${dir}/bus_probe_names.py"
      "${dir}/bus_table.txt" VERBATIM)
  list(APPEND ofp_outputs "${ofp_out}/${board}.dtb")
endforeach()
foreach(tree platform)
  add_custom_command(OUTPUT "${ofp_out}/${tree}.dtb"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${ofp_out}"
    COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -o "${ofp_out}/${tree}.dtb" "${dir}/${tree}.dts"
    DEPENDS "${dir}/${tree}.dts" VERBATIM)
  list(APPEND ofp_outputs "${ofp_out}/${tree}.dtb")
endforeach()
file(GLOB ofp_sources "${dir}/*.cpp")
set_source_files_properties(${ofp_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_OFP_FIXTURES=\"${ofp_out}\";ORVEK_OFP_TABLE=\"${dir}/bus_table.txt\";ORVEK_DTC_PATH=\"${ORVEK_DTC}\""
  OBJECT_DEPENDS "${ofp_outputs}")
