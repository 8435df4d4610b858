# orvek_unit_test(NAME dir [OWN_START_UP] [OWN_PROGRAM] [LIBS ...]
# [PRIVATE_DIRS ...]): the GoogleTest tests of one test directory, from every
# .cpp in it, registered with CTest as NAME under the label "unit". Each test
# runs as its own process, so kernel globals start fresh. PRIVATE_DIRS are
# source directories whose private headers the tests include by their plain
# names ("sched.h", "internal.h"); they are searched for quoted includes only,
# after the test's own directory and tests/unit (the shared test support,
# "lib/test_support.h"). orvek_unit_programs(), called once every directory
# is declared, links the programs that run them.
#
# Test executables are linked at 0xc0000000, the kernel's own address on the
# board, so the image's static data lies inside the simulated board's linear
# map and __pa of it is meaningful; RAM is mapped right after the image
# (cmake/host-link.cmake). The simulated board's device tree
# (cmake/host-dtb.cmake) reaches the tests as ORVEK_HOST_DTB.
#
# The tests' own sources are optimised for debugging (-Og) under the same
# sanitizers, while the kernel library they test keeps the host build's -O1:
# a test source is mostly GoogleTest assertions, which under UBSan at -O1 took
# about twice as long to compile, the largest single cost of the build.
#
# Shared programs. Every program holds the whole kernel library, some 60 MB,
# so one program per directory made most of the build tree. Directories that
# link the same way (the whole kernel and the same libraries) share one
# program of up to ORVEK_UNIT_PROGRAM_SIZE directories (those that wrap kernel
# functions among themselves, see orvek_unit_shared_program);
# the CTest test NAME runs it through the link build/.../tests/unit/NAME,
# and the program runs that directory's tests alone, as its own program
# would: cmake/unit-dispatch.cpp runs only that directory's
# static constructors (so GoogleTest knows only its tests, and only its
# environments and globals are set up) and then its main, or GoogleTest's.
# The other directories' code is linked but never runs.
# tools/check-unit-program checks before each link that no directory adds
# to the kernel's tables (initcalls, parameters, exports: those would reach
# every directory of the program) and that no two directories define one
# inline function or variable differently, nor replaces a default of the
# kernel library for all of them. A directory whose test.cmake sets
# own_program (or that sets the simulated board's RAM size, starts the kernel
# itself or runs board code) is linked alone; so is one that sets the whole
# RAM size, while one that asks for RAM beside the image shares.
include(cmake/host-dtb.cmake)
set(ORVEK_UNIT_TEST_OPT -Og CACHE STRING "optimisation of the unit tests' own sources")
set(ORVEK_UNIT_PROGRAM_SIZE 24 CACHE STRING "test directories a shared unit test program holds at most")
set(ORVEK_UNIT_WRAP_PROGRAM_BYTES 300000 CACHE STRING
  "bytes of test sources a shared program of directories that wrap holds at most")

# Sources every unit-test program carries, compiled once and linked into each
# program outside any directory's range of constructors, so that they run in
# every program whichever directory it runs: each case starts with the
# once-only warnings re-armed, and a case that fails in a shuffled or
# repeated run names the seed and repetition that run it again.
set(ORVEK_UNIT_TEST_SUPPORT_SOURCES "${CMAKE_SOURCE_DIR}/tests/unit/support/once_rearm.cpp"
  "${CMAKE_SOURCE_DIR}/tests/unit/support/shuffle_seed.cpp"
  "${CMAKE_SOURCE_DIR}/tests/unit/support/addrconf_events.cpp"
  "${CMAKE_SOURCE_DIR}/cmake/unit-sanitizer-options.cpp")
add_library(orvek_unit_support OBJECT ${ORVEK_UNIT_TEST_SUPPORT_SOURCES})
target_compile_options(orvek_unit_support PRIVATE -Wall -Wextra -Werror ${ORVEK_UNIT_TEST_OPT})
target_link_libraries(orvek_unit_support PRIVATE GTest::gtest)

# One precompiled header for the tests' own sources: GoogleTest and the
# standard headers they use most. Parsing them was a second of every test
# source's compile, some 1,700 of them, a third of the host build's CPU.
# The header is compiled once, by a target that takes the test sources'
# options and the kernel library's compile requirements, and every test
# source reads it first (-include). GCC checks that the header was compiled
# under the same options and macros as the source that reads it
# (-Winvalid-pch, an error here): a source given options of its own (a -m
# option, a macro GCC knows, such as main) is compiled without it, see
# orvek_unit_skip_pch. A directory's main is therefore written ORVEK_UNIT_MAIN,
# a macro that names it as its program needs (main in a program of its own,
# orvek_unit_main_<directory> in a shared one).
set(ORVEK_UNIT_PCH ON CACHE BOOL "compile the unit tests' sources with a precompiled GoogleTest header")
set(ORVEK_UNIT_PCH_HEADERS <gtest/gtest.h> <algorithm> <cstring> <functional> <map> <memory> <random>
  <set> <string> <vector>)
if(ORVEK_UNIT_PCH)
  add_library(orvek_unit_pch OBJECT "${CMAKE_SOURCE_DIR}/cmake/unit-pch.cpp")
  target_compile_options(orvek_unit_pch PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
    -Wno-missing-field-initializers ${ORVEK_UNIT_TEST_OPT})
  target_link_libraries(orvek_unit_pch PRIVATE orvek_kernel_whole GTest::gtest GTest::gmock)
  target_precompile_headers(orvek_unit_pch PRIVATE ${ORVEK_UNIT_PCH_HEADERS})
endif()

# Test sources SRCS are compiled without the precompiled header.
function(orvek_unit_skip_pch)
  set_property(SOURCE ${ARGN} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
endfunction()

function(orvek_unit_test name dir)
  cmake_parse_arguments(T "OWN_START_UP;OWN_PROGRAM;NO_UNITY" "" "LIBS;PRIVATE_DIRS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_library(${name}_sources OBJECT ${srcs})
  target_compile_options(${name}_sources PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
    -Wno-missing-field-initializers ${ORVEK_UNIT_TEST_OPT})
  target_compile_definitions(${name}_sources PRIVATE "ORVEK_HOST_DTB=\"${ORVEK_HOST_DTB}\""
    "ORVEK_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\"")
  target_compile_options(${name}_sources PRIVATE "-iquote${CMAKE_SOURCE_DIR}/tests/unit")
  foreach(private_dir IN LISTS T_PRIVATE_DIRS)
    target_compile_options(${name}_sources PRIVATE "-iquote${CMAKE_SOURCE_DIR}/${private_dir}")
  endforeach()
  # A test links the whole kernel library, so that booting the simulated board
  # runs every initcall the board runs. A test of board code (a library of
  # orvek_host_board_lib) runs it against its own fakes, and an OWN_START_UP
  # test starts the subsystem under test itself: those take from the kernel
  # library only what they need.
  set(kernel_lib orvek_kernel_whole)
  # Either way the host's defaults of the architecture entry points come
  # after the kernel library, from their archive: a program takes only those
  # that nothing before them (the board code a test links) defines.
  if(T_OWN_START_UP)
    set(kernel_lib orvek_kernel orvek_host_defaults)
  endif()
  foreach(lib IN LISTS T_LIBS)
    if(TARGET ${lib})
      get_target_property(board_code ${lib} ORVEK_BOARD_CODE)
      if(board_code)
        set(kernel_lib orvek_kernel orvek_host_defaults)
      endif()
    endif()
  endforeach()
  # The libraries' compile requirements (include directories, definitions).
  target_link_libraries(${name}_sources PRIVATE ${T_LIBS} ${kernel_lib} GTest::gtest GTest::gmock)
  add_dependencies(${name}_sources orvek_host_dtb)
  if(ORVEK_UNIT_PCH)
    target_precompile_headers(${name}_sources REUSE_FROM orvek_unit_pch)
  endif()
  set(main_src)
  set(sizes_ram FALSE)
  set(ram_beyond_src)
  foreach(src IN LISTS srcs)
    file(STRINGS "${src}" has_main REGEX "^int ORVEK_UNIT_MAIN\\(")
    if(has_main)
      list(APPEND main_src "${src}")
    endif()
    # A source that sets the C library's feature macros (_TIME_BITS, ...)
    # before its includes, or takes options of its own, reads the system
    # headers its own way: it is compiled without the precompiled header.
    # A source that defines macros of its own is compiled alone, so that
    # nothing it defines reaches the next source of a batch (see
    # orvek_unit_unity).
    file(STRINGS "${src}" own_macros REGEX "^[ \t]*#[ \t]*define[ \t]")
    if(own_macros)
      set_property(SOURCE "${src}" PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    set(features ${own_macros})
    list(FILTER features INCLUDE REGEX "^#define _[A-Z0-9_]+")
    get_source_file_property(own_options "${src}" COMPILE_OPTIONS)
    if(features OR own_options)
      orvek_unit_skip_pch("${src}")
    endif()
    file(STRINGS "${src}" ram REGEX "^ORVEK_HOST_RAM_SIZE\\(")
    if(ram)
      set(sizes_ram TRUE)
    endif()
    file(STRINGS "${src}" ram REGEX "^ORVEK_HOST_RAM_BEYOND_IMAGE\\(")
    if(ram)
      list(APPEND ram_beyond_src "${src}")
    endif()
  endforeach()
  # A directory that sets the simulated board's whole RAM size
  # (ORVEK_HOST_RAM_SIZE) is linked alone: its RAM holds the image, which a
  # shared program enlarges. One that asks for RAM beside the image
  # (ORVEK_HOST_RAM_BEYOND_IMAGE) gets that much whatever the image, so it
  # may share, with directories that do the same (see orvek_unit_programs):
  # the program's dispatcher gives it its own amount (see
  # orvek_unit_shared_program).
  set(shared TRUE)
  if(T_OWN_PROGRAM OR sizes_ram OR NOT kernel_lib STREQUAL "orvek_kernel_whole")
    set(shared FALSE)
  endif()
  # The functions its --wrap options wrap, apart from its other libraries:
  # directories that wrap share programs among themselves (see
  # orvek_unit_shared_program).
  set(wraps)
  set(plain_libs)
  foreach(lib IN LISTS T_LIBS)
    if(lib MATCHES "--wrap")
      string(REGEX MATCHALL "--wrap[=,][A-Za-z0-9_.$]+" options "${lib}")
      foreach(option IN LISTS options)
        string(REGEX REPLACE "^--wrap[=,]" "" sym "${option}")
        list(APPEND wraps "${sym}")
      endforeach()
    else()
      list(APPEND plain_libs "${lib}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES wraps)
  set_property(GLOBAL APPEND PROPERTY ORVEK_UNIT_TESTS ${name})
  set_property(GLOBAL PROPERTY ORVEK_UNIT_${name}_LIBS ${T_LIBS})
  set_property(GLOBAL PROPERTY ORVEK_UNIT_${name}_PLAIN_LIBS ${plain_libs})
  set_property(GLOBAL PROPERTY ORVEK_UNIT_${name}_WRAPS ${wraps})
  set(bytes 0)
  foreach(src IN LISTS srcs)
    file(SIZE "${src}" size)
    math(EXPR bytes "${bytes} + ${size}")
  endforeach()
  set_property(GLOBAL PROPERTY ORVEK_UNIT_${name}_BYTES ${bytes})
  set_property(GLOBAL PROPERTY ORVEK_UNIT_${name}_KERNEL ${kernel_lib})
  set_property(GLOBAL PROPERTY ORVEK_UNIT_${name}_MAIN ${main_src})
  set_property(GLOBAL PROPERTY ORVEK_UNIT_${name}_RAM_BEYOND ${ram_beyond_src})
  set_property(GLOBAL PROPERTY ORVEK_UNIT_${name}_SHARED ${shared})
  list(LENGTH srcs sources)
  set_property(GLOBAL PROPERTY ORVEK_UNIT_${name}_COST ${sources})
  # The macros its test.cmake gives its sources: a header two directories
  # share may read one (a fixture's path), and the link keeps one copy of an
  # inline function for both.
  set(macros)
  foreach(src IN LISTS srcs)
    get_source_file_property(defs "${src}" COMPILE_DEFINITIONS)
    if(defs)
      list(APPEND macros ${defs})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES macros)
  set_property(GLOBAL PROPERTY ORVEK_UNIT_${name}_MACROS ${macros})
  if(ORVEK_UNIT_UNITY AND NOT T_NO_UNITY)
    orvek_unit_unity(${name} ${srcs})
  endif()
endfunction()

# Batched compiles. A test source's compile is mostly the kernel headers it
# parses and the GoogleTest and kernel inline functions it instantiates and
# generates code for, the same in every source of its directory; compiled
# together, a directory's sources do that once a batch. A directory's sources
# (SRCS of the test NAME) are compiled in batches of ORVEK_UNIT_UNITY_BATCH,
# each batch one file that includes them in turn. A source that defines a
# macro of its own is compiled alone, so that nothing it defines reaches the
# next; so is one that has options or macros of its own (CMake leaves those
# out of the batches): where a test.cmake gives every source of its
# directory the same macros, they are given to the directory's sources as a
# whole instead. A test.cmake that sets no_unity compiles each source alone.
set(ORVEK_UNIT_UNITY ON CACHE BOOL "compile the unit tests' sources of a directory in batches")
set(ORVEK_UNIT_UNITY_BATCH 8 CACHE STRING "test sources a batched compile holds at most")
function(orvek_unit_unity name)
  set(srcs ${ARGN})
  # The macros every source of the directory is given.
  set(common)
  set(first TRUE)
  set(inputs)
  foreach(src IN LISTS srcs)
    get_source_file_property(own_macros "${src}" SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(skip_pch "${src}" SKIP_PRECOMPILE_HEADERS)
    if(own_macros OR skip_pch)
      set_property(SOURCE "${src}" PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    get_source_file_property(defs "${src}" COMPILE_DEFINITIONS)
    if(NOT defs)
      set(defs)
    endif()
    if(first)
      set(common ${defs})
      set(first FALSE)
    else()
      set(kept)
      foreach(def IN LISTS common)
        if(def IN_LIST defs)
          list(APPEND kept "${def}")
        endif()
      endforeach()
      set(common ${kept})
    endif()
    get_source_file_property(deps "${src}" OBJECT_DEPENDS)
    if(deps)
      list(APPEND inputs ${deps})
    endif()
  endforeach()
  if(common)
    target_compile_definitions(${name}_sources PRIVATE ${common})
    foreach(src IN LISTS srcs)
      get_source_file_property(skip "${src}" SKIP_UNITY_BUILD_INCLUSION)
      if(skip)
        continue()
      endif()
      get_source_file_property(defs "${src}" COMPILE_DEFINITIONS)
      list(REMOVE_ITEM defs ${common})
      if(defs)
        set_property(SOURCE "${src}" PROPERTY COMPILE_DEFINITIONS ${defs})
      else()
        set_property(SOURCE "${src}" PROPERTY COMPILE_DEFINITIONS)
      endif()
    endforeach()
  endif()
  # A batch's compile waits for the files its sources' compiles wait for.
  if(inputs)
    list(REMOVE_DUPLICATES inputs)
    add_custom_target(${name}_inputs DEPENDS ${inputs})
    add_dependencies(${name}_sources ${name}_inputs)
  endif()
  set_target_properties(${name}_sources PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${ORVEK_UNIT_UNITY_BATCH})
endfunction()

# A unit test's place in a parallel run: CTest starts the tests it expects to
# take longest first (see cmake/test-cost.cmake); until a run has measured
# them, a directory's number of sources stands for its length.
#
# Each program runs its cases twice over, in an order shuffled with a fixed
# seed, so that a case that depends on what an earlier case left (or on
# running first) fails here; a failing case names the seed and the
# repetition (tests/unit/support/shuffle_seed.cpp). Cases that can run only
# once in a process run in one of their own (tests/unit/support/own_process.h).
set(ORVEK_UNIT_TEST_SEED 4242 CACHE STRING "seed of the order the registered unit tests run their cases in")
function(orvek_unit_register name command)
  get_property(cost GLOBAL PROPERTY ORVEK_UNIT_${name}_COST)
  add_test(NAME ${name} COMMAND ${command} --gtest_brief=1 --gtest_shuffle --gtest_repeat=2
    --gtest_random_seed=${ORVEK_UNIT_TEST_SEED})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 600 COST ${cost})
endfunction()

# One program of one test directory, linked as the directory's own.
function(orvek_unit_own_program name)
  get_property(libs GLOBAL PROPERTY ORVEK_UNIT_${name}_LIBS)
  get_property(kernel_lib GLOBAL PROPERTY ORVEK_UNIT_${name}_KERNEL)
  add_executable(${name})
  target_compile_definitions(${name}_sources PRIVATE ORVEK_UNIT_MAIN=main)
  target_link_libraries(${name} PRIVATE ${name}_sources orvek_unit_support ${libs} ${kernel_lib} GTest::gtest_main GTest::gmock)
  if("${libs}" MATCHES "--wrap")
    target_link_options(${name} PRIVATE ${ORVEK_HOST_WRAP_LINK_OPTIONS})
  else()
    target_link_options(${name} PRIVATE ${ORVEK_HOST_PROGRAM_LINK_OPTIONS})
  endif()
  # Where the directory had a shared program's link, the link goes first:
  # a linker that writes through it would overwrite the shared program.
  add_custom_command(TARGET ${name} PRE_LINK COMMAND "${CMAKE_COMMAND}" -E rm -f "$<TARGET_FILE:${name}>" VERBATIM)
  orvek_check_wraps(${name} ${libs})
  orvek_unit_register(${name} ${name})
endfunction()

# One program shared by the test directories MEMBERS, which link alike.
#
# Members that wrap kernel functions link with every member's --wrap
# options, by the default linker as a directory of its own does, so that
# the calls that reach a wrapper are those that reached it in the
# directory's own program. Each member's wrapper of NAME is renamed in its
# sources from __wrap_NAME to orvek_unit_wrap_<member>_NAME; the program's
# __wrap_NAME (unit_wraps.S) jumps through a slot that holds __real_NAME (the
# function itself) unless the member the program runs as wraps NAME, in
# which case cmake/unit-dispatch.cpp sets it to that member's wrapper before
# any of the program's start-up runs. A member that does not wrap NAME thus
# runs the function itself, as in its own program.
#
# A member that asks for RAM beside the program's image
# (ORVEK_HOST_RAM_BEYOND_IMAGE) defines, under a name of its own
# (orvek_unit_ram_<member>_beyond_image), the amount the kernel library's
# host_ram_beyond_image would take; the settings table (unit_wraps.S) names
# both, and cmake/unit-dispatch.cpp copies the member's amount into
# host_ram_beyond_image before any of the program's start-up, which maps RAM,
# runs. The other members keep the kernel library's default RAM.
function(orvek_unit_shared_program program)
  set(members ${ARGN})
  list(GET members 0 first)
  get_property(libs GLOBAL PROPERTY ORVEK_UNIT_${first}_PLAIN_LIBS)
  get_property(kernel_lib GLOBAL PROPERTY ORVEK_UNIT_${first}_KERNEL)
  set(gen "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${program}.members")
  # The table of the members for the dispatcher, and the link script that
  # gathers each member's static constructors into a range of its own.
  set(table "// The test directories of ${program} (made by cmake/unit-tests.cmake).\n")
  set(script "/* Each test directory's static constructors, apart from every other's. */\nSECTIONS {\n  .orvek_unit_init : {\n")
  set(check_args)
  set(all_wraps)
  foreach(m IN LISTS members)
    get_property(main_src GLOBAL PROPERTY ORVEK_UNIT_${m}_MAIN)
    if(main_src)
      target_compile_definitions(${m}_sources PRIVATE ORVEK_UNIT_MAIN=orvek_unit_main_${m})
      string(APPEND table "ORVEK_UNIT_MEMBER(${m}, orvek_unit_main_${m})\n")
    else()
      string(APPEND table "ORVEK_UNIT_MEMBER(${m}, orvek_unit_gtest_main)\n")
    endif()
    string(APPEND script "    orvek_unit_init_${m} = .;\n    KEEP(*/${m}_sources.dir/*(.init_array))\n")
    list(APPEND check_args --member ${m} "$<TARGET_OBJECTS:${m}_sources>")
    get_property(wraps GLOBAL PROPERTY ORVEK_UNIT_${m}_WRAPS)
    list(APPEND all_wraps ${wraps})
  endforeach()
  string(APPEND script "    orvek_unit_init_end = .;\n  }\n}\nINSERT BEFORE .init_array;\n")
  list(REMOVE_DUPLICATES all_wraps)

  # The wrappers' slots, and each member's wrappers by slot.
  set(stubs "/* The wrapped functions of ${program} (made by cmake/unit-tests.cmake). */\n")
  set(slots "")
  set(entries "")
  set(wrap_options)
  set(index 0)
  foreach(sym IN LISTS all_wraps)
    list(APPEND wrap_options "-Wl,--wrap=${sym}")
    string(APPEND stubs "    .text\n    .globl __wrap_${sym}\n    .type __wrap_${sym}, @function\n"
      "__wrap_${sym}:\n    jmp *orvek_unit_wrap_slot_${index}\n    .size __wrap_${sym}, . - __wrap_${sym}\n")
    string(APPEND slots "orvek_unit_wrap_slot_${index}:\n    .long __real_${sym}\n")
    set(member_index 0)
    foreach(m IN LISTS members)
      get_property(wraps GLOBAL PROPERTY ORVEK_UNIT_${m}_WRAPS)
      if(sym IN_LIST wraps)
        string(APPEND entries "    .long ${member_index}, orvek_unit_wrap_slot_${index}, orvek_unit_wrap_${m}_${sym}\n")
      endif()
      math(EXPR member_index "${member_index} + 1")
    endforeach()
    math(EXPR index "${index} + 1")
  endforeach()
  # Each member's amount of RAM beside the image, by the mangled names of
  # the kernel library's variable and the member's own.
  set(settings "")
  set(member_index 0)
  foreach(m IN LISTS members)
    get_property(ram_srcs GLOBAL PROPERTY ORVEK_UNIT_${m}_RAM_BEYOND)
    if(ram_srcs)
      set(own "orvek_unit_ram_${m}_beyond_image")
      string(LENGTH "${own}" own_length)
      string(APPEND settings "    .long ${member_index}, _ZN5orvek21host_ram_beyond_imageE, _ZN5orvek${own_length}${own}E\n")
      set_property(SOURCE ${ram_srcs} APPEND PROPERTY COMPILE_DEFINITIONS "host_ram_beyond_image=${own}")
    endif()
    math(EXPR member_index "${member_index} + 1")
  endforeach()
  string(APPEND stubs "    .data\n    .balign 4\n${slots}"
    "    .section .rodata\n    .balign 4\n    .globl orvek_unit_wraps\norvek_unit_wraps:\n${entries}"
    "    .long -1, 0, 0\n"
    "    .globl orvek_unit_settings\norvek_unit_settings:\n${settings}"
    "    .long -1, 0, 0\n    .section .note.GNU-stack, \"\", @progbits\n")
  file(CONFIGURE OUTPUT "${gen}/unit_members.h" CONTENT "${table}")
  file(CONFIGURE OUTPUT "${gen}/unit_init.lds" CONTENT "${script}")
  file(CONFIGURE OUTPUT "${gen}/unit_wraps.S" CONTENT "${stubs}" @ONLY)
  # Every member's definitions of a wrapper of the program take its own name.
  if(all_wraps)
    foreach(m IN LISTS members)
      set(renames)
      foreach(sym IN LISTS all_wraps)
        list(APPEND renames "__wrap_${sym}=orvek_unit_wrap_${m}_${sym}")
      endforeach()
      target_compile_definitions(${m}_sources PRIVATE ${renames})
    endforeach()
  endif()

  add_executable(${program} "${CMAKE_SOURCE_DIR}/cmake/unit-dispatch.cpp" "${gen}/unit_wraps.S")
  target_include_directories(${program} PRIVATE "${gen}")
  target_compile_options(${program} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
    -Wno-missing-field-initializers ${ORVEK_UNIT_TEST_OPT})
  if(ORVEK_UNIT_PCH)
    target_precompile_headers(${program} REUSE_FROM orvek_unit_pch)
  endif()
  set(objs)
  foreach(m IN LISTS members)
    list(APPEND objs ${m}_sources)
  endforeach()
  target_link_libraries(${program} PRIVATE ${objs} orvek_unit_support ${libs} ${wrap_options} ${kernel_lib}
    GTest::gtest GTest::gmock)
  if(all_wraps)
    target_link_options(${program} PRIVATE ${ORVEK_HOST_WRAP_LINK_OPTIONS} "-Wl,-T,${gen}/unit_init.lds")
  else()
    target_link_options(${program} PRIVATE ${ORVEK_HOST_PROGRAM_LINK_OPTIONS} "-Wl,-T,${gen}/unit_init.lds")
  endif()
  set_property(TARGET ${program} APPEND PROPERTY LINK_DEPENDS "${gen}/unit_init.lds")
  add_custom_command(TARGET ${program} PRE_LINK
    COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tools/check-unit-program" --nm "${CMAKE_NM}"
      --defaults "$<TARGET_FILE:orvek_kernel>" --defaults "$<TARGET_FILE:orvek_host_defaults>" ${check_args}
    COMMAND_EXPAND_LISTS VERBATIM)
  orvek_check_wraps(${program} ${libs} ${wrap_options})
  foreach(m IN LISTS members)
    add_custom_command(TARGET ${program} POST_BUILD
      COMMAND "${CMAKE_COMMAND}" -E create_symlink "$<TARGET_FILE_NAME:${program}>" "$<TARGET_FILE_DIR:${program}>/${m}"
      VERBATIM)
    add_custom_target(${m})
    add_dependencies(${m} ${program})
    orvek_unit_register(${m} "$<TARGET_FILE_DIR:${program}>/${m}")
  endforeach()
endfunction()

# The programs of every declared test directory: those that link alike share
# programs of up to ORVEK_UNIT_PROGRAM_SIZE directories, in path order.
function(orvek_unit_programs)
  get_property(tests GLOBAL PROPERTY ORVEK_UNIT_TESTS)
  set(keys)
  foreach(t IN LISTS tests)
    get_property(shared GLOBAL PROPERTY ORVEK_UNIT_${t}_SHARED)
    if(NOT shared)
      orvek_unit_own_program(${t})
      continue()
    endif()
    # Directories that wrap link by the default linker, the others by
    # LLVM's: the two kinds share programs only among themselves.
    get_property(libs GLOBAL PROPERTY ORVEK_UNIT_${t}_PLAIN_LIBS)
    get_property(wraps GLOBAL PROPERTY ORVEK_UNIT_${t}_WRAPS)
    if(wraps)
      list(APPEND libs "(wraps)")
    endif()
    # Directories that ask for RAM beside the image share only among
    # themselves: their RAM follows the image, while the others' default RAM
    # holds it, so a member more in their programs would leave those less.
    get_property(ram GLOBAL PROPERTY ORVEK_UNIT_${t}_RAM_BEYOND)
    if(ram)
      list(APPEND libs "(RAM beside the image)")
    endif()
    string(SHA1 key "${libs}")
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
    endif()
    set_property(GLOBAL APPEND PROPERTY ORVEK_UNIT_KEY_${key} ${t})
  endforeach()
  foreach(key IN LISTS keys)
    get_property(alike GLOBAL PROPERTY ORVEK_UNIT_KEY_${key})
    list(LENGTH alike n)
    if(n EQUAL 1)
      orvek_unit_own_program(${alike})
      continue()
    endif()
    # As many programs as the size allows, the directories spread evenly; a
    # directory whose sources are given a macro another member's sources are
    # given differently goes to a later program.
    #
    # The directories that wrap are mostly large network and file-system
    # tests that boot the whole kernel: their program's image, which every
    # member's code enlarges, takes its room from the simulated board's RAM
    # (cmake/host-link.cmake), and the tests' memory figures follow it. So
    # each of their programs also holds test sources of at most
    # ORVEK_UNIT_WRAP_PROGRAM_BYTES bytes, the measure of the code they add.
    math(EXPR programs "(${n} + ${ORVEK_UNIT_PROGRAM_SIZE} - 1) / ${ORVEK_UNIT_PROGRAM_SIZE}")
    math(EXPR per "(${n} + ${programs} - 1) / ${programs}")
    list(GET alike 0 first)
    get_property(wraps GLOBAL PROPERTY ORVEK_UNIT_${first}_WRAPS)
    set(left ${alike})
    while(left)
      set(members)
      set(taken)
      set(rest)
      set(program_bytes 0)
      foreach(m IN LISTS left)
        list(LENGTH members count)
        get_property(bytes GLOBAL PROPERTY ORVEK_UNIT_${m}_BYTES)
        math(EXPR with "${program_bytes} + ${bytes}")
        set(too_large FALSE)
        if(wraps AND count GREATER 0 AND with GREATER ORVEK_UNIT_WRAP_PROGRAM_BYTES)
          set(too_large TRUE)
        endif()
        get_property(macros GLOBAL PROPERTY ORVEK_UNIT_${m}_MACROS)
        set(clash FALSE)
        foreach(def IN LISTS macros)
          string(REGEX REPLACE "=.*" "" macro "${def}")
          foreach(t IN LISTS taken)
            string(REGEX REPLACE "=.*" "" other "${t}")
            if(macro STREQUAL other AND NOT def STREQUAL t)
              set(clash TRUE)
            endif()
          endforeach()
        endforeach()
        if(count LESS per AND NOT clash AND NOT too_large)
          list(APPEND members ${m})
          list(APPEND taken ${macros})
          set(program_bytes ${with})
        else()
          list(APPEND rest ${m})
        endif()
      endforeach()
      set(left ${rest})
      list(LENGTH members count)
      if(count EQUAL 1)
        orvek_unit_own_program(${members})
      else()
        list(GET members 0 first)
        string(REGEX REPLACE "^unit_" "unit_shared_" program "${first}")
        orvek_unit_shared_program(${program} ${members})
      endif()
    endwhile()
  endforeach()
endfunction()
