# The bytes each stat layout must hold, built by python's struct module from
# the layouts' field tables.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(stat_layouts "${CMAKE_CURRENT_BINARY_DIR}/stat_layouts.txt")
add_custom_command(OUTPUT "${stat_layouts}"
  COMMAND "${ORVEK_PYTHON3}" "${dir}/gen_stat_layouts.py" > "${stat_layouts}"
  DEPENDS "${dir}/gen_stat_layouts.py" VERBATIM)
set_source_files_properties("${dir}/stat_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_STAT_LAYOUTS=\"${stat_layouts}\""
  OBJECT_DEPENDS "${stat_layouts}")
# The reader of directory records, written with python's struct module.
set_source_files_properties("${dir}/readdir_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_PARSE_DIRENTS=\"${ORVEK_PYTHON3} ${dir}/parse_dirents.py\"")
