# BPF programs written in C for the tests, compiled at build time by clang
# for the board's byte order (bpfeb) or the host's (bpfel), with their type
# information (-g), and LLVM's object tools that check what the loaders
# make of them.
find_program(ORVEK_BPF_CLANG clang-19)
find_program(ORVEK_LLVM_OBJDUMP llvm-objdump-19)
find_program(ORVEK_LLVM_READELF llvm-readelf-19)
if(NOT ORVEK_BPF_CLANG OR NOT ORVEK_LLVM_OBJDUMP OR NOT ORVEK_LLVM_READELF)
  message(FATAL_ERROR "clang-19, llvm-objdump-19 or llvm-readelf-19 not found (packages clang-19, llvm-19): run tools/setup")
endif()

# orvek_bpf_object(VAR SOURCE ORDER [FLAGS flags...]): compiles SOURCE with
# clang --target=ORDER (bpfeb or bpfel) at -O2 -g for BPF CPU v3 unless
# FLAGS name another -mcpu; the object's path in VAR. Objects go to
# bpf/<source directory>/<name>.<order>.o under the build tree.
function(orvek_bpf_object var src order)
  cmake_parse_arguments(B "" "" "FLAGS" ${ARGN})
  get_filename_component(src "${src}" ABSOLUTE)
  get_filename_component(base "${src}" NAME_WE)
  get_filename_component(dir "${src}" DIRECTORY)
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${dir}")
  set(objdir "${CMAKE_BINARY_DIR}/bpf/${rel}")
  set(obj "${objdir}/${base}.${order}.o")
  set(cpu -mcpu=v3)
  foreach(f IN LISTS B_FLAGS)
    if(f MATCHES "^-mcpu=")
      set(cpu)
    endif()
  endforeach()
  add_custom_command(OUTPUT "${obj}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${objdir}"
    COMMAND "${ORVEK_BPF_CLANG}" --target=${order} -O2 -g -Wall -Werror ${cpu} ${B_FLAGS}
      -I "${CMAKE_SOURCE_DIR}/include" -I "${dir}" -MD -MF "${obj}.d" -c "${src}" -o "${obj}"
    DEPENDS "${src}"
    DEPFILE "${obj}.d"
    COMMENT "Compiling BPF object ${base}.${order}.o"
    VERBATIM)
  set(${var} "${obj}" PARENT_SCOPE)
endfunction()
