# A partitioned image for the test disk, made by sgdisk at build time.
find_program(ORVEK_SGDISK sgdisk REQUIRED)
set(testdisk_image "${CMAKE_CURRENT_BINARY_DIR}/testdisk.img")
add_custom_command(OUTPUT "${testdisk_image}"
  COMMAND "${CMAKE_COMMAND}" -E remove -f "${testdisk_image}"
  COMMAND truncate -s 4M "${testdisk_image}"
  COMMAND "${ORVEK_SGDISK}" -o -n 1:2048:+1M -c 1:boot -n 2:4096:0 -c 2:rootfs "${testdisk_image}"
  VERBATIM)
set_source_files_properties("${dir}/testdisk_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TESTDISK_IMAGE=\"${testdisk_image}\""
  OBJECT_DEPENDS "${testdisk_image}")
