# The bytes each statfs layout must hold, built by python's struct module
# from the layouts' field tables.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(statfs_layouts "${CMAKE_CURRENT_BINARY_DIR}/statfs_layouts.txt")
add_custom_command(OUTPUT "${statfs_layouts}"
  COMMAND "${ORVEK_PYTHON3}" "${dir}/gen_statfs_layouts.py" > "${statfs_layouts}"
  DEPENDS "${dir}/gen_statfs_layouts.py" VERBATIM)
set_source_files_properties("${dir}/statfs_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_STATFS_LAYOUTS=\"${statfs_layouts}\""
  OBJECT_DEPENDS "${statfs_layouts}")
