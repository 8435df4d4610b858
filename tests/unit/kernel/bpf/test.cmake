# The capability test and the map type table are wrapped at link time, so
# each test chooses the capabilities the caller holds and may put its own
# map type in place of a number's.
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi" "-Wl,--wrap=_ZN5orvek16bpf_map_type_opsEj")
# The file-system tests mount in a namespace of their own (fs/tmpfs_ns.h);
# the worker-exit test shrinks the slab caches before it counts free pages.
list(APPEND private_dirs fs mm)
# The lookup3 hashes the hash-map and bloom-filter tests expect, computed by
# a model written from the published algorithm at build time.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(bpf_lookup3 "${CMAKE_CURRENT_BINARY_DIR}/bpf_lookup3.txt")
add_custom_command(OUTPUT "${bpf_lookup3}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/bpf/lookup3.py" > "${bpf_lookup3}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/bpf/lookup3.py" "${CMAKE_SOURCE_DIR}/tests/fixtures/tcp_cong/lookup3.py"
  VERBATIM)
set_source_files_properties("${dir}/lookup3_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_BPF_LOOKUP3=\"${bpf_lookup3}\""
  OBJECT_DEPENDS "${bpf_lookup3}")
# The verifier's level-2 logs of the clang log corpus (built for the host's
# byte order), loaded through the board programs' object loader
# (tests/user/lib/bpf_elf.c) as the board loads its own build of it.
orvek_bpf_object(bpf_log_corpus_el "${CMAKE_SOURCE_DIR}/tests/user/bpf/log_corpus.c" bpfel)
add_custom_target(bpf_log_corpus_el DEPENDS "${bpf_log_corpus_el}")
add_library(bpf_elf_host STATIC "${CMAKE_SOURCE_DIR}/tests/user/lib/bpf_elf.c")
target_include_directories(bpf_elf_host PUBLIC "${CMAKE_SOURCE_DIR}/tests/user/lib" "${CMAKE_SOURCE_DIR}/include")
target_compile_options(bpf_elf_host PRIVATE -std=gnu11 -Wall -Wextra -Werror)
add_dependencies(bpf_elf_host bpf_log_corpus_el)
set_source_files_properties("${dir}/verifier_log_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_BPF_LOG_CORPUS=\"${bpf_log_corpus_el}\"")
list(APPEND extra_libs bpf_elf_host)
# The BTF value printer on the typed data section of a clang object, made
# a map by the same loader.
orvek_bpf_object(btf_values_el "${CMAKE_SOURCE_DIR}/tests/user/bpf/btf_values.c" bpfel)
add_custom_target(btf_values_el DEPENDS "${btf_values_el}")
add_dependencies(bpf_elf_host btf_values_el)
set_source_files_properties("${dir}/btf_values_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_BTF_VALUES_OBJ=\"${btf_values_el}\"")
# Global and static functions, and the structs the struct walk runs over,
# loaded by the same loader.
orvek_bpf_object(bpf_global_funcs_el "${dir}/progs/global_funcs.c" bpfel)
add_custom_target(bpf_global_funcs_el DEPENDS "${bpf_global_funcs_el}")
add_dependencies(bpf_elf_host bpf_global_funcs_el)
set_source_files_properties("${dir}/global_funcs_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_BPF_GLOBAL_FUNCS=\"${bpf_global_funcs_el}\"")
# CO-RE relocations: programs built against one layout of the kernel's
# types, loaded while another layout's BTF is installed as the kernel's
# (the type section of progs/core_kern.c, taken out by gen_corpus.py).
# progs/core_same.h is built against both layouts (core_same_local.c and
# core_same_kern.c); the second build's types are the kernel's when the
# first one is relocated.
orvek_bpf_object(bpf_core_local_el "${dir}/progs/core_local.c" bpfel)
orvek_bpf_object(bpf_core_kern_el "${dir}/progs/core_kern.c" bpfel)
orvek_bpf_object(bpf_core_same_local_el "${dir}/progs/core_same_local.c" bpfel)
orvek_bpf_object(bpf_core_same_kern_el "${dir}/progs/core_same_kern.c" bpfel)
set(bpf_core_kern_h "${CMAKE_CURRENT_BINARY_DIR}/bpf_core_kern.h")
add_custom_command(OUTPUT "${bpf_core_kern_h}"
  COMMAND /usr/bin/python3 "${dir}/btf/gen_corpus.py" "${bpf_core_kern_h}" core_kern "${bpf_core_kern_el}"
    core_same_kern "${bpf_core_same_kern_el}"
  DEPENDS "${dir}/btf/gen_corpus.py" "${bpf_core_kern_el}" "${bpf_core_same_kern_el}"
  COMMENT "Making the CO-RE tests' kernel types"
  VERBATIM)
add_custom_target(bpf_core_objs_el DEPENDS "${bpf_core_local_el}" "${bpf_core_same_local_el}" "${bpf_core_kern_h}")
add_dependencies(bpf_elf_host bpf_core_objs_el)
set_source_files_properties("${dir}/core_relo_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_CORE_LOCAL_OBJ=\"${bpf_core_local_el}\";ORVEK_CORE_KERN_H=\"${bpf_core_kern_h}\";ORVEK_CORE_SAME_LOCAL_OBJ=\"${bpf_core_same_local_el}\";ORVEK_CORE_SAME_KERN_OBJ=\"${bpf_core_same_kern_el}\"")
# The board's BPF corpus (tests/user/bpf/corpus/corpus.c) built for the
# host's byte order, loaded by the same loader and run in the interpreter.
orvek_bpf_object(bpf_corpus_el "${CMAKE_SOURCE_DIR}/tests/user/bpf/corpus/corpus.c" bpfel)
add_custom_target(bpf_corpus_el DEPENDS "${bpf_corpus_el}")
add_dependencies(bpf_elf_host bpf_corpus_el)
set_source_files_properties("${dir}/corpus_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_BPF_CORPUS_OBJ=\"${bpf_corpus_el}\"")

# Ring-buffer records made by a clang program (progs/ringbuf_emit.c) run
# through BPF_PROG_TEST_RUN, read back through the ring's user mapping.
orvek_bpf_object(bpf_ringbuf_emit_el "${dir}/progs/ringbuf_emit.c" bpfel)
add_custom_target(bpf_ringbuf_emit_el DEPENDS "${bpf_ringbuf_emit_el}")
add_dependencies(bpf_elf_host bpf_ringbuf_emit_el)
set_source_files_properties("${dir}/ringbuf_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_BPF_RINGBUF_EMIT=\"${bpf_ringbuf_emit_el}\"")
