# The board image `kestrum`.

execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE ORVEK_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_C_COMPILER} -mcpu=8548 -msoft-float -print-libgcc-file-name
  OUTPUT_VARIABLE ORVEK_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
set(ORVEK_CXX_INCLUDE "${ORVEK_TOOLCHAIN_ROOT}/usr/powerpc-linux-gnu/include/c++/12")
set(ORVEK_FREESTANDING_INCLUDE "${CMAKE_SOURCE_DIR}/arch/powerpc/include/freestanding")

# The only header directories a board object may read: the project's own, GCC's
# own include directory and the freestanding C++ headers (tools/check-ppc-headers
# enforces it after every build).
set(ORVEK_PPC_INCLUDE_DIRS
  "${CMAKE_SOURCE_DIR}/include"
  "${CMAKE_SOURCE_DIR}/arch/powerpc/include"
  "${ORVEK_FREESTANDING_INCLUDE}"
  "${ORVEK_GCC_INCLUDE}"
  "${ORVEK_CXX_INCLUDE}"
  "${ORVEK_CXX_INCLUDE}/powerpc-linux-gnu")

set(ORVEK_PPC_MACHINE_FLAGS -mcpu=8548 -msoft-float -mbig-endian -m32 -ffreestanding -fno-pic
  -msdata=none -ffixed-r2 -fno-stack-protector -fno-builtin-printf -fno-common
  -ffunction-sections -fdata-sections)
set(ORVEK_PPC_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fno-asynchronous-unwind-tables -fno-unwind-tables)

add_compile_options(-nostdinc ${ORVEK_PPC_MACHINE_FLAGS} -O2 -g)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${ORVEK_PPC_CXX_FLAGS}>")
add_compile_definitions(ORVEK_PPC=1)
# Given as plain flags: CMake drops include directories it believes the compiler
# searches anyway, and with -nostdinc it searches none.
foreach(dir "${ORVEK_FREESTANDING_INCLUDE}" "${ORVEK_GCC_INCLUDE}" "${ORVEK_CXX_INCLUDE}"
    "${ORVEK_CXX_INCLUDE}/powerpc-linux-gnu")
  add_compile_options("SHELL:-isystem ${dir}")
endforeach()
include_directories(BEFORE "${CMAKE_SOURCE_DIR}/include" "${CMAKE_SOURCE_DIR}/arch/powerpc/include")

include(cmake/deps.cmake OPTIONAL)
# User space: the board's C library, soft-float routines, shell, user
# programs and initramfs images (for boot tests only; never in the image).
include(cmake/user.cmake)
include(usr/initramfs.cmake)

orvek_collect_sources(ORVEK_ARCH_SOURCES arch/powerpc)
list(FILTER ORVEK_ARCH_SOURCES EXCLUDE REGEX "/arch/powerpc/boot/")
# Compiled to assembly only, for the generated offsets header.
list(FILTER ORVEK_ARCH_SOURCES EXCLUDE REGEX "/arch/powerpc/kernel/asm-offsets.cpp$")
# The vDSO is linked on its own and embedded by vdso32_wrapper.S.
list(FILTER ORVEK_ARCH_SOURCES EXCLUDE REGEX "/arch/powerpc/kernel/vdso/")
include(arch/powerpc/kernel/vdso/vdso.cmake)

add_library(orvek_kernel_objs OBJECT ${ORVEK_ARCH_SOURCES} ${ORVEK_PORTABLE_SOURCES})
# Optimised for size where no measured hot path runs and the boot barely
# notices: the device model, the device-tree code, security, block and power
# management (together 0.1 ms more of guest time to the first program, and
# no change in the boot benchmarks). Everything else stays at -O2: the whole
# kernel at -Os runs the boot benchmarks 15 to 50% slower and reaches the
# first program 40% later, and sysfs and kernfs at -Os alone cost 0.35 ms of
# the boot.
foreach(src IN LISTS ORVEK_PORTABLE_SOURCES)
  if(src MATCHES "/(drivers/base|drivers/of|security|block|kernel/power)/")
    set_property(SOURCE "${src}" APPEND PROPERTY COMPILE_OPTIONS -Os)
  endif()
endforeach()
target_compile_options(orvek_kernel_objs PRIVATE ${ORVEK_WARNINGS})
target_compile_definitions(orvek_kernel_objs PRIVATE ORVEK_KERNEL=1)
include(arch/powerpc/kernel/asm-offsets.cmake)
# The dependency libraries' headers for the kernel's adapters and callers.
target_link_libraries(orvek_kernel_objs PRIVATE ${ORVEK_DEPS_LIBS})

set(ORVEK_LDS "${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/kestrum.lds")
if(EXISTS "${ORVEK_LDS}")
  include(cmake/kestrum.cmake)
endif()
include(cmake/kernel-module.cmake)
include(cmake/test-cost.cmake)
foreach(sub arch/powerpc/boot/dts ${ORVEK_MODULE_DIRS} tests/modules tests/boot tests/user)
  if(EXISTS "${CMAKE_SOURCE_DIR}/${sub}/CMakeLists.txt")
    add_subdirectory(${sub})
  endif()
endforeach()
