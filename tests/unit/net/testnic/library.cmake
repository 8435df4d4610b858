# The test NIC is a library that network device tests link (list
# orvek_test_nic in their test.cmake extra_libs).
add_library(orvek_test_nic STATIC "${dir}/test_nic.cpp" "${dir}/test_nic_data.cpp")
target_compile_options(orvek_test_nic PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
  -Wno-missing-field-initializers "-iquote${CMAKE_SOURCE_DIR}/tests/unit")
target_include_directories(orvek_test_nic PUBLIC "${dir}")
target_link_libraries(orvek_test_nic PUBLIC orvek_kernel_whole)
