# The fuzz build: the portable kernel and the simulated board built a third
# time, with clang, under libFuzzer's coverage instrumentation, AddressSanitizer
# and UBSan, for 32-bit x86 as the host platform is. Each target under
# tests/fuzz/ is one libFuzzer program.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz build needs clang (configure with CMAKE_CXX_COMPILER=clang++-19)")
endif()

set(ORVEK_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
# Line tables only: a crash report names the files, lines and inlined frames
# of its stack, which is all a fuzz run reads of the debug information; full
# debug information in each of some 60 targets that hold the whole kernel made
# most of the fuzz tree's 5.5 GB and of its link time.
# Not position independent: the programs are linked at a fixed address.
add_compile_options(-m32 -fno-pie -gline-tables-only -O1 -fsanitize=fuzzer-no-link ${ORVEK_SANITIZE})
add_link_options(-m32 ${ORVEK_SANITIZE})
add_compile_definitions(ORVEK_HOST=1)
include(cmake/host-link.cmake)

# As in the host build: the 32-bit C library headers reach <asm/...>.
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/host-sysinc")
if(NOT EXISTS "${CMAKE_BINARY_DIR}/host-sysinc/asm" AND IS_DIRECTORY /usr/include/x86_64-linux-gnu/asm)
  file(CREATE_LINK /usr/include/x86_64-linux-gnu/asm "${CMAKE_BINARY_DIR}/host-sysinc/asm" SYMBOLIC)
endif()
add_compile_options(-idirafter "${CMAKE_BINARY_DIR}/host-sysinc")
include_directories(BEFORE "${CMAKE_SOURCE_DIR}/include" "${CMAKE_SOURCE_DIR}/arch/host/include")

include(cmake/deps.cmake OPTIONAL)
# The dependency libraries' own code calls through function pointers of
# slightly different types (liblzma's filter tables), which clang's
# function-type check reports; the host build's GCC has no such check, and
# that code is not ours to change. Every other check stays on for them.
foreach(dep IN LISTS ORVEK_DEPS_LIBS)
  target_compile_options(${dep} PRIVATE -fno-sanitize=function)
endforeach()
# zstd's sequence decoder forms a match pointer before it checks the match's
# offset against the window (the pointer is never used when the check
# fails); the pointer-overflow check reports the forming.
target_compile_options(orvek_zstd PRIVATE -fno-sanitize=pointer-overflow)

orvek_collect_sources(ORVEK_ARCH_SOURCES arch/host)
include(arch/powerpc/host-sources.cmake)

# Without unwind tables, as in the host build: run-fuzz has the sanitizers
# walk stacks by the frame pointers.
set(ORVEK_KERNEL_CXX_FLAGS "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti;-fno-threadsafe-statics>"
  -fno-asynchronous-unwind-tables)
add_library(orvek_kernel STATIC ${ORVEK_PORTABLE_SOURCES} ${ORVEK_ARCH_SOURCES} ${ORVEK_BOARD_ENTRY_SOURCES})
target_compile_options(orvek_kernel PRIVATE ${ORVEK_WARNINGS} ${ORVEK_KERNEL_CXX_FLAGS})
target_compile_definitions(orvek_kernel PRIVATE ORVEK_KERNEL=1)
# The interpreter reports each memory access and helper call of a run to a
# hook a fuzz target may set (off until one does): the verifier's target
# checks that every access of an accepted program lies in an object it may
# reach.
set_source_files_properties(kernel/bpf/interpreter.cpp PROPERTIES COMPILE_DEFINITIONS ORVEK_BPF_ACCESS_HOOK=1)
target_link_libraries(orvek_kernel PUBLIC ${ORVEK_DEPS_LIBS})

add_subdirectory(tests/fuzz)
