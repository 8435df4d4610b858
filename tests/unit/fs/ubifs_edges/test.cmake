# The edge tables of the UBIFS mount and its file data, apart from the long
# UBIFS program: they use its rigs and the mkfs.ubifs images it makes (the
# same files, made once in this directory scope).
set(ubifs_edge_fixtures "${CMAKE_CURRENT_BINARY_DIR}/ubifs_fixtures")
file(GLOB ubifs_edge_sources "${dir}/*.cpp")
set_source_files_properties(${ubifs_edge_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_UBIFS_FIXTURES=\"${ubifs_edge_fixtures}\";ORVEK_UBI_FIXTURES=\"${ubifs_edge_fixtures}\";ORVEK_PYTHON3=\"${ORVEK_PYTHON3_SYSTEM}\";ORVEK_UBI_CHECKER=\"\""
  OBJECT_DEPENDS "${ubifs_edge_fixtures}/index")
list(APPEND private_dirs fs/ubifs drivers/mtd/ubi)
