# The board image is built in the board tree beside this one (make ppc).
set(ORVEK_KESTRUM_IMAGE "${CMAKE_BINARY_DIR}/../ppc/kestrum")
get_filename_component(ORVEK_KESTRUM_IMAGE "${ORVEK_KESTRUM_IMAGE}" ABSOLUTE)
set_source_files_properties("${dir}/image_layout_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_KESTRUM_IMAGE=\"${ORVEK_KESTRUM_IMAGE}\"")
find_program(ORVEK_PPC_NM powerpc-linux-gnu-nm REQUIRED)
set_source_files_properties("${dir}/kallsyms_image_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_KESTRUM_IMAGE=\"${ORVEK_KESTRUM_IMAGE}\";ORVEK_PPC_NM=\"${ORVEK_PPC_NM}\"")
