# The images of the disk tests (tests/unit/block/disk/test.cmake makes them).
list(APPEND extra_libs orvek_test_disk_model)
set_source_files_properties("${dir}/gpt_option_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_DISK_IMAGES=\"${CMAKE_CURRENT_BINARY_DIR}/disk_images\""
  OBJECT_DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/disk_images/cases.txt")
