# A static library of board sources built for the host, over the portable
# kernel library: orvek_host_board_lib(NAME source...). The sources are the
# board's, named in arch/powerpc/host-sources.cmake and compiled there once
# (orvek_board_unit_objs); the library holds their objects. Tests linking it
# see the board's headers after the host's own architecture headers.
include_guard(GLOBAL)
function(orvek_host_board_lib name)
  set(pattern)
  foreach(src IN LISTS ARGN)
    if(NOT src IN_LIST ORVEK_BOARD_UNIT_SOURCES)
      message(FATAL_ERROR "${src} is not in ORVEK_BOARD_UNIT_SOURCES (arch/powerpc/host-sources.cmake)")
    endif()
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
    string(REGEX REPLACE "([.+])" "\\\\\\1" rel "${rel}")
    list(APPEND pattern "${rel}")
  endforeach()
  list(JOIN pattern "|" pattern)
  add_library(${name} STATIC "$<FILTER:$<TARGET_OBJECTS:orvek_board_unit_objs>,INCLUDE,/(${pattern})\\.o$>")
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
  target_include_directories(${name} AFTER PUBLIC "${CMAKE_SOURCE_DIR}/arch/powerpc/include")
  target_link_libraries(${name} PUBLIC orvek_kernel)
  # Board code runs against the host's fakes of what it calls: a test linking
  # it takes from the kernel library only what nothing else defines.
  set_target_properties(${name} PROPERTIES ORVEK_BOARD_CODE TRUE)
endfunction()

# Compiles the test's trees (NAME.dts in the test directory) with dtc into the
# build directory and makes the given sources depend on them, with
# ORVEK_TEST_DTB_DIR naming that directory: orvek_test_trees(SOURCES src...
# TREES name...).
function(orvek_test_trees)
  cmake_parse_arguments(arg "" "" "SOURCES;TREES" ${ARGN})
  find_program(ORVEK_DTC dtc REQUIRED)
  set(dtbs)
  foreach(tree IN LISTS arg_TREES)
    set(dtb "${CMAKE_CURRENT_BINARY_DIR}/${tree}.dtb")
    add_custom_command(OUTPUT "${dtb}"
      COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -o "${dtb}" "${dir}/${tree}.dts"
      DEPENDS "${dir}/${tree}.dts" VERBATIM)
    list(APPEND dtbs "${dtb}")
  endforeach()
  set_source_files_properties(${arg_SOURCES} PROPERTIES
    COMPILE_DEFINITIONS "ORVEK_TEST_DTB_DIR=\"${CMAKE_CURRENT_BINARY_DIR}\""
    OBJECT_DEPENDS "${dtbs}")
endfunction()
