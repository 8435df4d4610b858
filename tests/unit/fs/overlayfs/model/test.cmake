# The lower layer made by mksquashfs at build time, mounted from a test disk;
# the tests read the overlay's private header.
find_program(ORVEK_MKSQUASHFS mksquashfs REQUIRED)
set(ovl_lower_image "${CMAKE_CURRENT_BINARY_DIR}/overlay_lower")
add_custom_command(OUTPUT "${ovl_lower_image}/stamp"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/overlay/make_lower.py" "${ovl_lower_image}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/overlay/make_lower.py" VERBATIM)
file(GLOB ovl_model_sources "${dir}/*.cpp")
set_source_files_properties(${ovl_model_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_SQUASHFS_IMAGES=\"${ovl_lower_image}\""
  OBJECT_DEPENDS "${ovl_lower_image}/stamp")
list(APPEND extra_libs orvek_test_disk_model orvek_test_blockdev_model)
list(APPEND private_dirs fs fs/overlayfs)
