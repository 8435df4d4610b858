# orvek_unit_test(NAME dir [LIBS ...] [PRIVATE_DIRS ...]): one GoogleTest
# executable per test directory, from every .cpp in it, registered with CTest
# under the label "unit". Each executable is its own process, so kernel
# globals start fresh. PRIVATE_DIRS are source directories whose private
# headers the tests include by their plain names ("sched.h", "internal.h");
# they are searched for quoted includes only, after the test's own directory
# and tests/unit (the shared test support, "lib/test_support.h").
#
# Test executables are linked at 0xc0000000, the kernel's own address on the
# board, so the image's static data lies inside the simulated board's linear
# map and __pa of it is meaningful; RAM is mapped right after the image. The
# simulated board's device tree (cmake/host-dtb.cmake) reaches the tests as
# ORVEK_HOST_DTB.
include(cmake/host-dtb.cmake)

function(orvek_unit_test name dir)
  cmake_parse_arguments(T "" "" "LIBS;PRIVATE_DIRS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
    -Wno-missing-field-initializers)
  target_compile_definitions(${name} PRIVATE "ORVEK_HOST_DTB=\"${ORVEK_HOST_DTB}\"")
  target_compile_options(${name} PRIVATE "-iquote${CMAKE_SOURCE_DIR}/tests/unit")
  foreach(private_dir IN LISTS T_PRIVATE_DIRS)
    target_compile_options(${name} PRIVATE "-iquote${CMAKE_SOURCE_DIR}/${private_dir}")
  endforeach()
  target_link_libraries(${name} PRIVATE ${T_LIBS} orvek_kernel GTest::gtest_main GTest::gmock)
  target_link_options(${name} PRIVATE -no-pie -Wl,-Ttext-segment=0xc0000000
    "-Wl,-T,${CMAKE_SOURCE_DIR}/cmake/host-exports.lds")
  add_dependencies(${name} orvek_host_dtb)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 600)
endfunction()
