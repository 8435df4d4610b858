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

# Sources every unit-test program carries: each case starts with the
# once-only warnings re-armed.
set(ORVEK_UNIT_TEST_SUPPORT_SOURCES "${CMAKE_SOURCE_DIR}/tests/unit/support/once_rearm.cpp")

function(orvek_unit_test name dir)
  cmake_parse_arguments(T "OWN_START_UP" "" "LIBS;PRIVATE_DIRS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs} ${ORVEK_UNIT_TEST_SUPPORT_SOURCES})
  target_compile_options(${name} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
    -Wno-missing-field-initializers)
  target_compile_definitions(${name} PRIVATE "ORVEK_HOST_DTB=\"${ORVEK_HOST_DTB}\""
    "ORVEK_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
  target_compile_options(${name} PRIVATE "-iquote${CMAKE_SOURCE_DIR}/tests/unit")
  foreach(private_dir IN LISTS T_PRIVATE_DIRS)
    target_compile_options(${name} PRIVATE "-iquote${CMAKE_SOURCE_DIR}/${private_dir}")
  endforeach()
  # A test links the whole kernel library, so that booting the simulated board
  # runs every initcall the board runs. A test of board code (a library of
  # orvek_host_board_lib) runs it against its own fakes, and an OWN_START_UP
  # test starts the subsystem under test itself: those take from the kernel
  # library only what they need.
  set(kernel_lib orvek_kernel_whole)
  if(T_OWN_START_UP)
    set(kernel_lib orvek_kernel)
  endif()
  foreach(lib IN LISTS T_LIBS)
    if(TARGET ${lib})
      get_target_property(board_code ${lib} ORVEK_BOARD_CODE)
      if(board_code)
        set(kernel_lib orvek_kernel)
      endif()
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${kernel_lib} GTest::gtest_main GTest::gmock)
  target_link_options(${name} PRIVATE -no-pie -Wl,-Ttext-segment=0xc0000000
    "-Wl,-T,${CMAKE_SOURCE_DIR}/cmake/host-exports.lds")
  add_dependencies(${name} orvek_host_dtb)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 600)
endfunction()
