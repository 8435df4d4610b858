# Cross tool chain for the board image: freestanding, big-endian 32-bit e500v2.
# The C++ front end is unpacked by tools/setup into the build's toolchain
# directory; the C compiler, assembler and linker are installed packages.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

if(NOT ORVEK_TOOLCHAIN_ROOT)
  set(ORVEK_TOOLCHAIN_ROOT "${CMAKE_CURRENT_LIST_DIR}/../build/toolchain/root")
endif()
get_filename_component(ORVEK_TOOLCHAIN_ROOT "${ORVEK_TOOLCHAIN_ROOT}" ABSOLUTE)
set(ORVEK_TOOLCHAIN_ROOT "${ORVEK_TOOLCHAIN_ROOT}" CACHE PATH "unpacked cross C++ front end")

set(CMAKE_C_COMPILER powerpc-linux-gnu-gcc-12)
set(CMAKE_ASM_COMPILER powerpc-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER "${ORVEK_TOOLCHAIN_ROOT}/usr/bin/powerpc-linux-gnu-g++-12")
# The unpacked driver finds cc1plus beside itself; the assembler, linker and
# the installed compiler's helpers come from the cross packages.
set(ORVEK_PPC_DRIVER_FLAGS
  "-B${ORVEK_TOOLCHAIN_ROOT}/usr/lib/gcc-cross/powerpc-linux-gnu/12/ -B/usr/lib/gcc-cross/powerpc-linux-gnu/12/ -B/usr/powerpc-linux-gnu/bin/")
set(CMAKE_CXX_FLAGS_INIT "${ORVEK_PPC_DRIVER_FLAGS}")
set(CMAKE_C_FLAGS_INIT "-B/usr/powerpc-linux-gnu/bin/")
set(CMAKE_ASM_FLAGS_INIT "-B/usr/powerpc-linux-gnu/bin/")
set(CMAKE_AR powerpc-linux-gnu-ar CACHE FILEPATH "")
set(CMAKE_RANLIB powerpc-linux-gnu-ranlib CACHE FILEPATH "")
set(CMAKE_OBJCOPY powerpc-linux-gnu-objcopy CACHE FILEPATH "")
set(CMAKE_OBJDUMP powerpc-linux-gnu-objdump CACHE FILEPATH "")
set(CMAKE_NM powerpc-linux-gnu-nm CACHE FILEPATH "")
set(CMAKE_READELF powerpc-linux-gnu-readelf CACHE FILEPATH "")
set(CMAKE_LINKER powerpc-linux-gnu-ld CACHE FILEPATH "")

set(ORVEK_TARGET ppc CACHE STRING "" FORCE)
