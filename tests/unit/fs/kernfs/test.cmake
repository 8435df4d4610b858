# Names and tags with the hashes a separate rendering of the hash formula
# gives them.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(kernfs_hashes "${CMAKE_CURRENT_BINARY_DIR}/kernfs_name_hashes.txt")
add_custom_command(OUTPUT "${kernfs_hashes}"
  COMMAND "${ORVEK_PYTHON3}" "${dir}/gen_name_hashes.py" 7 10000 > "${kernfs_hashes}"
  DEPENDS "${dir}/gen_name_hashes.py" VERBATIM)
set_source_files_properties("${dir}/tree_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_KERNFS_HASHES=\"${kernfs_hashes}\""
  OBJECT_DEPENDS "${kernfs_hashes}")
# The test file system support (fs/walkfs.h) reads the VFS's private headers.
list(APPEND private_dirs fs)
