# How the host and fuzz builds link their test programs, each of which holds
# the whole kernel library (shared by cmake/target-host.cmake and
# cmake/target-fuzz.cmake).
#
# ORVEK_HOST_PROGRAM_LINK_OPTIONS: the options of a program that runs the
# kernel: linked at 0xc0000000, the kernel's own address on the board, so that
# the image's static data lies inside the simulated board's linear map, with
# the export table of cmake/host-exports.lds. LLVM's linker (Debian's lld)
# links these programs in about a third of the CPU time of the default one; it
# sets the base address by --image-base, which is where the default linker's
# -Ttext-segment puts the first segment, and compresses each program's line
# tables (which the sanitizers' reports read as they are) to about a quarter,
# on all processors. Without it the default linker is used.
#
# Kernel libraries are thin archives: the archive lists its members' paths
# instead of holding a second copy of every object.
include_guard(GLOBAL)

find_program(ORVEK_LLD ld.lld)
set(ORVEK_HOST_LLD ON CACHE BOOL "link host programs with LLVM's linker where it is installed")
if(ORVEK_LLD AND ORVEK_HOST_LLD)
  set(ORVEK_HOST_PROGRAM_LINK_OPTIONS -no-pie -fuse-ld=lld -Wl,--image-base=0xc0000000
    -Wl,--compress-debug-sections=zlib)
else()
  set(ORVEK_HOST_PROGRAM_LINK_OPTIONS -no-pie -Wl,-Ttext-segment=0xc0000000)
endif()
list(APPEND ORVEK_HOST_PROGRAM_LINK_OPTIONS "-Wl,-T,${CMAKE_SOURCE_DIR}/cmake/host-exports.lds")
# A program with --wrap options links with the default linker: LLVM's also
# sends to the wrapper the calls a wrapped function's own source makes, which
# the default linker leaves alone, and the tests are written to the default
# linker's rule.
set(ORVEK_HOST_WRAP_LINK_OPTIONS -no-pie -Wl,-Ttext-segment=0xc0000000 -Wl,--compress-debug-sections=zlib
  "-Wl,-T,${CMAKE_SOURCE_DIR}/cmake/host-exports.lds")

foreach(lang C CXX ASM)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
