# The interrupt fixtures, compiled by dtc at build time. dtc's own checks of
# interrupt properties would follow the cycles of the malformed tree forever.
find_program(ORVEK_DTC dtc REQUIRED)
set(ORVEK_OF_IRQ_DTBS)
foreach(tree irq malformed)
  set(dtb "${CMAKE_CURRENT_BINARY_DIR}/of_irq_${tree}.dtb")
  add_custom_command(OUTPUT "${dtb}"
    COMMAND "${ORVEK_DTC}" -q -Wno-interrupts_property
      -I dts -O dtb -o "${dtb}" "${dir}/${tree}.dts"
    DEPENDS "${dir}/${tree}.dts" VERBATIM)
  list(APPEND ORVEK_OF_IRQ_DTBS "${dtb}")
endforeach()
set_source_files_properties("${dir}/irq_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_OF_IRQ_DTB=\"${CMAKE_CURRENT_BINARY_DIR}/of_irq_irq.dtb\";ORVEK_OF_IRQ_MALFORMED_DTB=\"${CMAKE_CURRENT_BINARY_DIR}/of_irq_malformed.dtb\""
  INCLUDE_DIRECTORIES "${CMAKE_SOURCE_DIR}/tests/unit"
  OBJECT_DEPENDS "${ORVEK_OF_IRQ_DTBS}")
