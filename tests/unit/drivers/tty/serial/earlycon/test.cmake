# The early-console tests boot a variant of the simulated board whose
# command line chooses no console, and read a second variant whose
# standard-output path names no node; both made by dtc.
find_program(ORVEK_DTC dtc REQUIRED)
set(earlycon_dtbs)
foreach(tree earlycon-board stdout-missing)
  add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${tree}.dtb"
    COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -i "${CMAKE_SOURCE_DIR}/tests/fixtures"
      -o "${CMAKE_CURRENT_BINARY_DIR}/${tree}.dtb" "${dir}/${tree}.dts"
    DEPENDS "${dir}/${tree}.dts" "${CMAKE_SOURCE_DIR}/tests/fixtures/host-board.dts" VERBATIM)
  list(APPEND earlycon_dtbs "${CMAKE_CURRENT_BINARY_DIR}/${tree}.dtb")
endforeach()
file(GLOB earlycon_sources "${dir}/*.cpp")
set_source_files_properties(${earlycon_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_EARLYCON_DTB=\"${CMAKE_CURRENT_BINARY_DIR}/earlycon-board.dtb\";ORVEK_STDOUT_MISSING_DTB=\"${CMAKE_CURRENT_BINARY_DIR}/stdout-missing.dtb\""
  OBJECT_DEPENDS "${earlycon_dtbs}")
