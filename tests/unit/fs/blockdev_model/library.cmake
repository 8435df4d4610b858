# The RAM block device is a library that block and file-system tests link
# (list orvek_test_blockdev_model in their test.cmake extra_libs).
add_library(orvek_test_blockdev_model STATIC "${dir}/ram_disk.cpp" "${dir}/mq_disk.cpp")
target_compile_options(orvek_test_blockdev_model PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
  -Wno-missing-field-initializers "-iquote${CMAKE_SOURCE_DIR}/tests/unit" "-iquote${CMAKE_SOURCE_DIR}/fs" "-iquote${CMAKE_SOURCE_DIR}")
target_include_directories(orvek_test_blockdev_model PUBLIC "${dir}")
target_link_libraries(orvek_test_blockdev_model PUBLIC orvek_kernel_whole)
