# Images made by mksquashfs at build time, with what unsquashfs says is in
# them, and the RAM and test disks the images are mounted from.
find_program(ORVEK_MKSQUASHFS mksquashfs REQUIRED)
set(sqfs_images "${CMAKE_CURRENT_BINARY_DIR}/squashfs_images")
add_custom_command(OUTPUT "${sqfs_images}/stamp"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/squashfs/make_images.py" "${sqfs_images}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/squashfs/make_images.py"
    "${CMAKE_SOURCE_DIR}/tests/fixtures/squashfs/mutations.py" VERBATIM)
add_custom_target(orvek_squashfs_images DEPENDS "${sqfs_images}/stamp")
file(GLOB sqfs_test_sources "${dir}/*.cpp")
set_source_files_properties(${sqfs_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_SQUASHFS_IMAGES=\"${sqfs_images}\""
  OBJECT_DEPENDS "${sqfs_images}/stamp")
list(APPEND extra_libs orvek_test_disk_model orvek_test_blockdev_model)
