# The host test platform: the portable kernel and the simulated board, built
# for 32-bit x86 under AddressSanitizer and UBSan, linked with the unit tests.

set(ORVEK_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
# UBSan's checks trap (ORVEK_HOST_UBSAN_TRAP, the default): GCC gives each
# check site a record of its source location and types, and AddressSanitizer
# pads every such record with a red zone, so the records were 40 MB of data
# in each test program, 6 GB of the tree. A failed check stops the program
# at an illegal instruction, which AddressSanitizer reports with the stack
# symbolized to file and line (handle_sigill, set by the unit tests' support,
# cmake/unit-sanitizer-options.cpp). Configure with
# -DORVEK_HOST_UBSAN_TRAP=OFF for UBSan's own message naming the check.
# AddressSanitizer checks each access by a call into its run time instead of
# inline code: a third less code in every program (some 1.5 GB of the tree),
# for somewhat slower tests.
list(APPEND ORVEK_SANITIZE --param=asan-instrumentation-with-call-threshold=0)
option(ORVEK_HOST_UBSAN_TRAP "UBSan checks of the host build trap instead of reporting" ON)
if(ORVEK_HOST_UBSAN_TRAP)
  list(APPEND ORVEK_SANITIZE -fsanitize-undefined-trap-on-error)
endif()
# Line tables and function entries only (-g1) by default: some 280 test
# programs each link the whole kernel, and full debug information made each
# about 110 MB (half of it debug information), some 30 GB for the tree and
# most of each link's time. The sanitizers' reports keep files, lines and
# inlined frames; for a debugger's view of variables, configure with
# -DORVEK_HOST_DEBUG_FLAGS=-g.
set(ORVEK_HOST_DEBUG_FLAGS -g1 CACHE STRING "Debug-information options of the host build")
# The programs are linked at a fixed address (cmake/host-link.cmake), so the
# code is not position independent: on 32-bit x86 that costs a register and
# a call to find the program counter in most functions.
# The objects' debug sections are compressed, as the programs' are.
add_compile_options(-m32 -fno-pie ${ORVEK_HOST_DEBUG_FLAGS} -gz=zlib -O1 ${ORVEK_SANITIZE})
# The debug information names the tree's files relative to the build
# directory (which it calls "."), so that it is the same whatever directory
# the tree was checked out in. The sanitizers' reports depend on it: their
# symbolizer (the C++ run time's own reader of the programs' compressed
# debug sections) could not decompress one program's table of file names as
# the linker had compressed it in one checkout directory, and its reports
# then named no source line; with the names fixed, a program symbolizes in
# every checkout as it does in this one. The build directory's mapping is
# given last, so that GCC applies it, not the tree's, inside the build
# directory.
if(orvek_tree_from_build)
  add_compile_options("-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=${orvek_tree_from_build}")
endif()
add_compile_options("-fdebug-prefix-map=${CMAKE_BINARY_DIR}=.")
add_link_options(-m32 ${ORVEK_SANITIZE})
add_compile_definitions(ORVEK_HOST=1)
include(cmake/host-link.cmake)

# The host C library's 32-bit headers reach <asm/...>, which the machine keeps
# only under its 64-bit multiarch directory; the unversioned multilib package
# that would add the link conflicts with the cross compiler, so the build adds
# it in its own tree, searched after every system directory.
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/host-sysinc")
if(NOT EXISTS "${CMAKE_BINARY_DIR}/host-sysinc/asm" AND IS_DIRECTORY /usr/include/x86_64-linux-gnu/asm)
  file(CREATE_LINK /usr/include/x86_64-linux-gnu/asm "${CMAKE_BINARY_DIR}/host-sysinc/asm" SYMBOLIC)
endif()
add_compile_options(-idirafter "${CMAKE_BINARY_DIR}/host-sysinc")
include_directories(BEFORE "${CMAKE_SOURCE_DIR}/include" "${CMAKE_SOURCE_DIR}/arch/host/include")

# GoogleTest from the googletest package's sources, built here with -m32.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

include(cmake/deps.cmake OPTIONAL)

orvek_collect_sources(ORVEK_ARCH_SOURCES arch/host)
list(FILTER ORVEK_ARCH_SOURCES EXCLUDE REGEX "/arch/host/defaults/")
# The board sources the host builds: its entry code, part of the kernel
# library, and the board code that unit tests run.
include(arch/powerpc/host-sources.cmake)
include(arch/powerpc/kernel/vdso/vdso.cmake)

# No exception passes through kernel code, and the sanitizers walk its stacks
# by the frame pointers (cmake/unit-sanitizer-options.cpp), so the kernel's
# objects carry no unwind tables: some 1.2 MB of every test program.
set(ORVEK_KERNEL_CXX_FLAGS "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti;-fno-threadsafe-statics>"
  -fno-asynchronous-unwind-tables)
# In path order, as the board links them: initcalls of one level run in the
# order of their sources' paths (include/orvek/init.h).
set(ORVEK_HOST_KERNEL_SOURCES ${ORVEK_PORTABLE_SOURCES} ${ORVEK_ARCH_SOURCES} ${ORVEK_BOARD_ENTRY_SOURCES})
list(SORT ORVEK_HOST_KERNEL_SOURCES)
add_library(orvek_kernel STATIC ${ORVEK_HOST_KERNEL_SOURCES})
target_compile_options(orvek_kernel PRIVATE ${ORVEK_WARNINGS} ${ORVEK_KERNEL_CXX_FLAGS})
target_compile_definitions(orvek_kernel PRIVATE ORVEK_KERNEL=1)
target_link_libraries(orvek_kernel PUBLIC ${ORVEK_DEPS_LIBS})

# Unit tests link the whole kernel library, so a test boots with every
# initcall the library holds, as the board does. The host's versions of a few
# architecture entry points that board code also defines come after it, from
# an archive: a test that links the board's versions runs those instead.
orvek_collect_sources(ORVEK_HOST_DEFAULT_SOURCES arch/host/defaults)
add_library(orvek_host_defaults STATIC ${ORVEK_HOST_DEFAULT_SOURCES})
target_compile_options(orvek_host_defaults PRIVATE ${ORVEK_WARNINGS} ${ORVEK_KERNEL_CXX_FLAGS})
target_compile_definitions(orvek_host_defaults PRIVATE ORVEK_KERNEL=1)
add_library(orvek_kernel_whole INTERFACE)
target_link_libraries(orvek_kernel_whole INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,orvek_kernel>" orvek_host_defaults)

# Each board source for unit tests is compiled once; a test links those it
# runs through orvek_host_board_lib. The board's headers come after the
# host's own architecture headers.
add_library(orvek_board_unit_objs OBJECT ${ORVEK_BOARD_UNIT_SOURCES})
target_compile_options(orvek_board_unit_objs PRIVATE ${ORVEK_WARNINGS} ${ORVEK_KERNEL_CXX_FLAGS})
target_compile_definitions(orvek_board_unit_objs PRIVATE ORVEK_KERNEL=1)
target_include_directories(orvek_board_unit_objs AFTER PRIVATE "${CMAKE_SOURCE_DIR}/arch/powerpc/include")
target_link_libraries(orvek_board_unit_objs PRIVATE ${ORVEK_DEPS_LIBS})

include(cmake/unit-tests.cmake)
add_subdirectory(tests/unit)
if(EXISTS "${CMAKE_SOURCE_DIR}/bench/CMakeLists.txt")
  add_subdirectory(bench EXCLUDE_FROM_ALL)
endif()
