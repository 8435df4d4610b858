# The disk tests' model of a disk driver is a library that block tests and
# the partition fuzz target link (list orvek_test_disk_model in extra_libs).
add_library(orvek_test_disk_model STATIC "${dir}/test_disk.cpp")
target_compile_options(orvek_test_disk_model PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
  -Wno-missing-field-initializers)
target_include_directories(orvek_test_disk_model PUBLIC "${dir}")
target_link_libraries(orvek_test_disk_model PUBLIC orvek_kernel_whole)
