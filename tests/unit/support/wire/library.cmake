# The impaired wire, its ends and the analyser's check of its capture: a
# library the network tests link (list orvek_test_wire in their test.cmake
# extra_libs, with the lwIP copies they use).
find_program(ORVEK_TSHARK tshark REQUIRED)
add_library(orvek_test_wire STATIC "${dir}/impaired_wire.cpp" "${dir}/wire_ends.cpp" "${dir}/wire_check.cpp")
target_compile_options(orvek_test_wire PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
  -Wno-missing-field-initializers "-iquote${CMAKE_SOURCE_DIR}/tests/unit")
target_compile_definitions(orvek_test_wire PRIVATE "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
target_link_libraries(orvek_test_wire PUBLIC orvek_kernel_whole GTest::gtest)
