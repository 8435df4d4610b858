# User space for the board (ppc target only): the C library (musl), the
# soft-float run-time routines, the shell (dash), and the functions that build
# user programs and initramfs archives.
#
# Everything here is built once per build tree, into ORVEK_USER_DIR, from the
# Debian source trees tools/setup unpacks. The C library's headers are seen
# only by user programs (compiled through the driver orvek-user-cc); the
# kernel build never has them on its include path, and tools/check-ppc-headers
# fails when a kernel object reads one.
#
#   orvek_user_program(NAME SOURCES...)   a static board program, linked with
#       the C library, the soft-float routines and the TAP test library;
#       its path in the target property ORVEK_PROGRAM.
#   orvek_initramfs(NAME ...)             see usr/CMakeLists.txt.

set(ORVEK_USER_DIR "${CMAKE_BINARY_DIR}/user")
set(ORVEK_MUSL_PREFIX "${ORVEK_USER_DIR}/musl")
# The board's user ABI: e500v2 without classic floating point, soft float,
# long double as double (musl's PowerPC port requires it).
set(ORVEK_USER_ABI_FLAGS -mcpu=8548 -msoft-float -mlong-double-64 -mbig-endian -m32)
string(REPLACE ";" " " ORVEK_USER_ABI_FLAGS_SH "${ORVEK_USER_ABI_FLAGS}")
set(ORVEK_USER_CFLAGS -std=gnu11 -O2 -g -Wall -Wextra -Werror)

include(ProcessorCount)
ProcessorCount(orvek_ncpu)
if(orvek_ncpu LESS 1)
  set(orvek_ncpu 2)
endif()
set(ORVEK_USER_JOBS ${orvek_ncpu} CACHE STRING "parallel jobs of the C library and shell builds")

foreach(tree musl/configure dash/configure gcc-softfp/libgcc/soft-fp/soft-fp.h)
  if(NOT EXISTS "${ORVEK_DEPS_SRC}/${tree}")
    message(FATAL_ERROR "user-space source ${ORVEK_DEPS_SRC}/${tree} missing: run tools/setup")
  endif()
endforeach()

# The C library, with our patches to its source (tools/musl-patches): a
# changed, new or removed patch builds it again. The list of their names is
# rewritten only when the set changes, so that a removal counts too. Its
# system-call header as compiled is in ORVEK_MUSL_PREFIX/arch, outside the
# include path of user programs.
file(GLOB ORVEK_MUSL_PATCHES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tools/musl-patches/*.patch")
list(TRANSFORM ORVEK_MUSL_PATCHES REPLACE "^.*/" "" OUTPUT_VARIABLE musl_patch_names)
string(REPLACE ";" "\n" musl_patch_names "${musl_patch_names}")
file(CONFIGURE OUTPUT "${ORVEK_USER_DIR}/musl-patches.list" CONTENT "${musl_patch_names}\n")
set(ORVEK_MUSL_OUTPUTS "${ORVEK_MUSL_PREFIX}/lib/libc.a" "${ORVEK_MUSL_PREFIX}/lib/crt1.o"
  "${ORVEK_MUSL_PREFIX}/lib/crti.o" "${ORVEK_MUSL_PREFIX}/lib/crtn.o"
  "${ORVEK_MUSL_PREFIX}/include/stdio.h" "${ORVEK_MUSL_PREFIX}/arch/syscall_arch.h")
add_custom_command(OUTPUT ${ORVEK_MUSL_OUTPUTS}
  COMMAND "${CMAKE_SOURCE_DIR}/tools/build-musl" "${ORVEK_DEPS_SRC}/musl" "${ORVEK_USER_DIR}/musl-build"
    "${ORVEK_MUSL_PREFIX}" "${CMAKE_C_COMPILER}" "${ORVEK_USER_JOBS}" ${ORVEK_USER_ABI_FLAGS}
  DEPENDS "${ORVEK_DEPS_SRC}/.musl" "${CMAKE_SOURCE_DIR}/tools/build-musl" ${ORVEK_MUSL_PATCHES}
    "${ORVEK_USER_DIR}/musl-patches.list"
  COMMENT "Building the board's C library (musl)"
  VERBATIM)
add_custom_target(orvek_musl ALL DEPENDS ${ORVEK_MUSL_OUTPUTS})

# The soft-float routines of the compiler's run-time library: arithmetic,
# comparison and conversion of float and double, the entry points GCC calls
# under -msoft-float (the cross libgcc.a has them built for hard float).
set(ORVEK_SOFTFP_SRC "${ORVEK_DEPS_SRC}/gcc-softfp")
set(softfp_funcs extendsfdf2 truncdfsf2)
foreach(m sf df)
  foreach(f add sub mul div)
    list(APPEND softfp_funcs ${f}${m}3)
  endforeach()
  foreach(f eq ge le neg unord)
    list(APPEND softfp_funcs ${f}${m}2)
  endforeach()
  foreach(i si di)
    list(APPEND softfp_funcs fix${m}${i} fixuns${m}${i} float${i}${m} floatun${i}${m})
  endforeach()
endforeach()
list(TRANSFORM softfp_funcs PREPEND "${ORVEK_SOFTFP_SRC}/libgcc/soft-fp/" OUTPUT_VARIABLE softfp_srcs)
list(TRANSFORM softfp_srcs APPEND ".c")
add_library(orvek_softfp STATIC ${softfp_srcs})
# GCC's own code, not ours: no project warnings. Freestanding like the kernel
# (the directory's flags), with the user ABI's long double.
target_compile_options(orvek_softfp PRIVATE -w -mlong-double-64)
target_include_directories(orvek_softfp PRIVATE "${ORVEK_SOFTFP_SRC}/libgcc/config/rs6000"
  "${ORVEK_SOFTFP_SRC}/libgcc/soft-fp" "${ORVEK_SOFTFP_SRC}/include")
set_target_properties(orvek_softfp PROPERTIES ARCHIVE_OUTPUT_DIRECTORY "${ORVEK_USER_DIR}/lib")
set(ORVEK_SOFTFP_LIB "${ORVEK_USER_DIR}/lib/liborvek_softfp.a")

# The compiler driver for user programs: configured beside the build files,
# put in place (executable) by the build.
set(ORVEK_USER_CC "${ORVEK_USER_DIR}/orvek-user-cc")
configure_file("${CMAKE_SOURCE_DIR}/cmake/orvek-user-cc.in" "${CMAKE_BINARY_DIR}/CMakeFiles/orvek-user-cc"
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
add_custom_command(OUTPUT "${ORVEK_USER_CC}"
  COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_BINARY_DIR}/CMakeFiles/orvek-user-cc" "${ORVEK_USER_CC}"
  DEPENDS "${CMAKE_BINARY_DIR}/CMakeFiles/orvek-user-cc"
  VERBATIM)
add_custom_target(orvek_user_cc DEPENDS "${ORVEK_USER_CC}")
# What every user object and link waits for.
set(ORVEK_USER_DEPENDS orvek_musl orvek_softfp orvek_user_cc ${ORVEK_MUSL_OUTPUTS} "${ORVEK_USER_CC}")

# The machine's own C compiler, for the shell's build-time helpers and for
# host builds that user programs are compared with.
find_program(ORVEK_HOST_CC NAMES gcc-12 gcc cc REQUIRED)

# orvek_user_object(VAR SOURCE OBJDIR [INCLUDES dirs...] [DEPENDS files...]):
# compiles SOURCE for the board into OBJDIR; the object's path in VAR.
# DEPENDS are generated files the source reads, made before it compiles.
# Object directories end in ".user", which tools/check-ppc-headers
# recognises as user space.
function(orvek_user_object var src objdir)
  cmake_parse_arguments(O "" "" "INCLUDES;DEPENDS" ${ARGN})
  get_filename_component(src "${src}" ABSOLUTE)
  get_filename_component(base "${src}" NAME)
  set(obj "${objdir}/${base}.o")
  set(incs)
  foreach(d IN LISTS O_INCLUDES)
    list(APPEND incs "-I${d}")
  endforeach()
  add_custom_command(OUTPUT "${obj}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${objdir}"
    COMMAND "${ORVEK_USER_CC}" ${ORVEK_USER_CFLAGS} ${incs} -MD -MF "${obj}.d" -c "${src}" -o "${obj}"
    DEPENDS "${src}" ${ORVEK_USER_DEPENDS} ${O_DEPENDS}
    DEPFILE "${obj}.d"
    COMMENT "Compiling user object ${base}"
    VERBATIM)
  set(${var} "${obj}" PARENT_SCOPE)
endfunction()

# The TAP test library of user programs.
set(ORVEK_USER_TAP_DIR "${CMAKE_SOURCE_DIR}/tests/user/lib")
orvek_user_object(ORVEK_USER_TAP_OBJ "${ORVEK_USER_TAP_DIR}/tap.c" "${ORVEK_USER_DIR}/tap.user"
  INCLUDES "${ORVEK_USER_TAP_DIR}")
add_custom_target(orvek_user_tap DEPENDS "${ORVEK_USER_TAP_OBJ}")

# orvek_user_program(NAME SOURCES... [INCLUDES dirs...] [DEPENDS files...]):
# a board program linked with the TAP library; INCLUDES are searched after
# the library's, DEPENDS as for orvek_user_object.
function(orvek_user_program name)
  cmake_parse_arguments(P "" "" "INCLUDES;DEPENDS" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}.user/${name}")
  set(objs)
  foreach(src IN LISTS P_UNPARSED_ARGUMENTS)
    orvek_user_object(obj "${src}" "${CMAKE_CURRENT_BINARY_DIR}/${name}.user"
      INCLUDES "${ORVEK_USER_TAP_DIR}" ${P_INCLUDES} DEPENDS ${P_DEPENDS})
    list(APPEND objs "${obj}")
  endforeach()
  add_custom_command(OUTPUT "${out}"
    COMMAND "${ORVEK_USER_CC}" -g -o "${out}" ${objs} "${ORVEK_USER_TAP_OBJ}"
    DEPENDS ${objs} orvek_user_tap "${ORVEK_USER_TAP_OBJ}" ${ORVEK_USER_DEPENDS}
    COMMENT "Linking user program ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${out}")
  set_target_properties(${name} PROPERTIES ORVEK_PROGRAM "${out}")
endfunction()

# The shell.
set(ORVEK_DASH "${ORVEK_USER_DIR}/bin/dash")
add_custom_command(OUTPUT "${ORVEK_DASH}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${ORVEK_USER_DIR}/bin"
  COMMAND "${CMAKE_SOURCE_DIR}/tools/build-dash" "${ORVEK_DEPS_SRC}/dash" "${ORVEK_USER_DIR}/dash-build"
    "${ORVEK_USER_CC}" "${ORVEK_HOST_CC}" "${ORVEK_USER_JOBS}" "${ORVEK_DASH}"
  DEPENDS "${ORVEK_DEPS_SRC}/.dash" "${ORVEK_DEPS_SRC}/.dash-autoreconf"
    "${CMAKE_SOURCE_DIR}/tools/build-dash" ${ORVEK_USER_DEPENDS}
  COMMENT "Building the shell (dash) for the board"
  VERBATIM)
add_custom_target(orvek_dash ALL DEPENDS "${ORVEK_DASH}")
