include("${CMAKE_CURRENT_LIST_DIR}/../fixtures.cmake")

# The reference for the interface's frames: the same zstd source built
# plainly for the host, as its own build makes the library (every file of its
# common and compression parts, its defaults, -O2, no sanitizers, none of the
# kernel build's macros), with zstd_oracle.c. It is folded into one object
# whose only global names are the zstd_oracle_* functions, so that none of its
# ZSTD_ names meets the kernel's copy of the library in the test program.
file(GLOB zstd_oracle_srcs "${ORVEK_ZSTD_SRC}/common/*.c" "${ORVEK_ZSTD_SRC}/compress/*.c")
list(SORT zstd_oracle_srcs)
add_library(${name}_oracle_objs OBJECT ${zstd_oracle_srcs} "${dir}/zstd_oracle.c")
get_target_property(oracle_opts ${name}_oracle_objs COMPILE_OPTIONS)
list(REMOVE_ITEM oracle_opts ${ORVEK_SANITIZE})
set_target_properties(${name}_oracle_objs PROPERTIES COMPILE_OPTIONS "${oracle_opts}")
target_compile_options(${name}_oracle_objs PRIVATE -w -O2)
target_include_directories(${name}_oracle_objs PRIVATE "${ORVEK_ZSTD_SRC}" "${ORVEK_ZSTD_SRC}/common")
set(oracle_all "${CMAKE_CURRENT_BINARY_DIR}/${name}_oracle_all.o")
set(oracle_lib "${CMAKE_CURRENT_BINARY_DIR}/lib${name}_oracle.a")
add_custom_command(OUTPUT "${oracle_lib}"
  COMMAND "${CMAKE_C_COMPILER}" -m32 -r -nostdlib -o "${oracle_all}" "$<TARGET_OBJECTS:${name}_oracle_objs>"
  COMMAND "${CMAKE_OBJCOPY}" --wildcard "--keep-global-symbol=zstd_oracle_*"
    "--keep-global-symbol=__x86.get_pc_thunk.*" "${oracle_all}"
  COMMAND "${CMAKE_COMMAND}" -E rm -f "${oracle_lib}"
  COMMAND "${CMAKE_AR}" rcs "${oracle_lib}" "${oracle_all}"
  DEPENDS ${name}_oracle_objs "$<TARGET_OBJECTS:${name}_oracle_objs>"
  COMMAND_EXPAND_LISTS VERBATIM)
add_custom_target(${name}_oracle_archive DEPENDS "${oracle_lib}")
add_library(${name}_oracle STATIC IMPORTED GLOBAL)
set_target_properties(${name}_oracle PROPERTIES IMPORTED_LOCATION "${oracle_lib}")
add_dependencies(${name}_oracle ${name}_oracle_archive)
list(APPEND extra_libs ${name}_oracle)
