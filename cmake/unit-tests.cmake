# orvek_unit_test(NAME dir [LIBS ...]): one GoogleTest executable per test
# directory, from every .cpp in it, registered with CTest under the label
# "unit". Each executable is its own process, so kernel globals start fresh.
function(orvek_unit_test name dir)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
    -Wno-missing-field-initializers)
  target_link_libraries(${name} PRIVATE ${T_LIBS} orvek_kernel GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 600)
endfunction()
