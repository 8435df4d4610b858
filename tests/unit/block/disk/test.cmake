# Disk images partitioned by sgdisk, sfdisk and fdisk, with the scan each
# must give, made at build time.
find_program(ORVEK_SGDISK sgdisk REQUIRED)
find_program(ORVEK_SFDISK sfdisk REQUIRED)
set(disk_images "${CMAKE_CURRENT_BINARY_DIR}/disk_images")
add_custom_command(OUTPUT "${disk_images}/cases.txt"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/disks/make_images.py" "${disk_images}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/disks/make_images.py" VERBATIM)
set_source_files_properties("${dir}/partitions_test.cpp" "${dir}/early_lookup_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_DISK_IMAGES=\"${disk_images}\""
  OBJECT_DEPENDS "${disk_images}/cases.txt")
# The device-tree nodes of the disks whose partitions the tree describes.
find_program(ORVEK_DTC dtc REQUIRED)
set(disk_dtb "${CMAKE_CURRENT_BINARY_DIR}/disk_partitions.dtb")
add_custom_command(OUTPUT "${disk_dtb}"
  COMMAND "${ORVEK_DTC}" -q -I dts -O dtb -o "${disk_dtb}" "${dir}/partitions.dts"
  DEPENDS "${dir}/partitions.dts" VERBATIM)
set_source_files_properties("${dir}/of_partitions_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_DISK_DTB=\"${disk_dtb}\""
  OBJECT_DEPENDS "${disk_dtb}")
list(APPEND extra_libs orvek_test_disk_model)
# statx's own entry point, which only the name layer declares.
list(APPEND private_dirs fs)
