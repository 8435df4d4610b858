# The BTF loader's tests boot the kernel as the bpf() tests do (../bpf_main.cpp)
# and wrap the same capability test and map type table. The verification
# log's writer is wrapped to catch the checks' lines, and bpf_log to catch
# the attach-target check's messages. The corpus is
# progs/corpus.c compiled by clang for both byte orders; gen_corpus.py takes
# out each object's type section and llvm-dwarfdump's sizes and offsets.
set(own_program TRUE)
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi" "-Wl,--wrap=_ZN5orvek16bpf_map_type_opsEj"
  "-Wl,--wrap=_ZN5orvek17bpf_verifier_vlogEPNS_16bpf_verifier_logEPKcPc"
  "-Wl,--wrap=_ZN5orvek7bpf_logEPNS_16bpf_verifier_logEPKcz")
list(APPEND private_dirs fs)
orvek_bpf_object(btf_corpus_el "${dir}/progs/corpus.c" bpfel)
orvek_bpf_object(btf_corpus_eb "${dir}/progs/corpus.c" bpfeb)
set(btf_corpus_dir "${CMAKE_BINARY_DIR}/generated/bpf_btf")
set(btf_corpus "${btf_corpus_dir}/btf_corpus.h")
add_custom_command(OUTPUT "${btf_corpus}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${btf_corpus_dir}"
  COMMAND /usr/bin/python3 "${dir}/gen_corpus.py" "${btf_corpus}"
    corpus_el "${btf_corpus_el}" corpus_eb "${btf_corpus_eb}"
  DEPENDS "${dir}/gen_corpus.py" "${btf_corpus_el}" "${btf_corpus_eb}"
  COMMENT "Making the BTF corpus"
  VERBATIM)
add_custom_target(bpf_btf_corpus DEPENDS "${btf_corpus}")
add_library(bpf_btf_corpus_inc INTERFACE)
target_include_directories(bpf_btf_corpus_inc INTERFACE "${btf_corpus_dir}")
add_dependencies(bpf_btf_corpus_inc bpf_btf_corpus)
list(APPEND extra_libs bpf_btf_corpus_inc)
# The instruction printer's fixture: progs/insns.s assembled by llvm-mc and
# progs/insns.c compiled for BPF CPU v4, both disassembled by llvm-objdump
# (gen_insns.py).
find_program(ORVEK_LLVM_MC llvm-mc-19 REQUIRED)
orvek_bpf_object(btf_insns_c "${dir}/progs/insns.c" bpfel FLAGS -mcpu=v4)
set(btf_insns_s "${btf_corpus_dir}/insns.o")
add_custom_command(OUTPUT "${btf_insns_s}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${btf_corpus_dir}"
  COMMAND "${ORVEK_LLVM_MC}" -triple bpfel -mcpu=v4 -filetype=obj "${dir}/progs/insns.s" -o "${btf_insns_s}"
  DEPENDS "${dir}/progs/insns.s"
  COMMENT "Assembling the instruction forms"
  VERBATIM)
set(btf_insns "${btf_corpus_dir}/btf_insns.h")
add_custom_command(OUTPUT "${btf_insns}"
  COMMAND /usr/bin/python3 "${dir}/gen_insns.py" "${btf_insns}" "${btf_insns_s}" "${btf_insns_c}"
  DEPENDS "${dir}/gen_insns.py" "${btf_insns_s}" "${btf_insns_c}"
  COMMENT "Making the instruction printer's fixture"
  VERBATIM)
add_custom_target(bpf_btf_insns DEPENDS "${btf_insns}")
add_dependencies(bpf_btf_corpus_inc bpf_btf_insns)
# The value printer's fixture: random values of each corpus type and their
# text, from the fixture's own printer (gen_show.py).
set(btf_show_cases "${btf_corpus_dir}/btf_show_cases.h")
add_custom_command(OUTPUT "${btf_show_cases}"
  COMMAND /usr/bin/python3 "${dir}/gen_show.py" "${btf_show_cases}" "${btf_corpus_el}"
  DEPENDS "${dir}/gen_show.py" "${dir}/gen_corpus.py" "${btf_corpus_el}"
  COMMENT "Making the value printer's fixture"
  VERBATIM)
add_custom_target(bpf_btf_show_cases DEPENDS "${btf_show_cases}")
add_dependencies(bpf_btf_corpus_inc bpf_btf_show_cases)
# The field parser's fixtures: progs/fields.c compiled by clang once per
# case (FIELDS_CASE 0 loads, each other case is a type whose load fails),
# each object's type section taken out by gen_corpus.py.
set(btf_fields_args)
set(btf_fields_objs)
foreach(c RANGE 0 10)
  set(obj "${btf_corpus_dir}/fields_${c}.o")
  add_custom_command(OUTPUT "${obj}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${btf_corpus_dir}"
    COMMAND "${ORVEK_BPF_CLANG}" --target=bpfel -O2 -g -Wall -Werror -mcpu=v3 -DFIELDS_CASE=${c}
      -c "${dir}/progs/fields.c" -o "${obj}"
    DEPENDS "${dir}/progs/fields.c"
    COMMENT "Compiling the field parser's case ${c}"
    VERBATIM)
  list(APPEND btf_fields_args "fields_${c}" "${obj}")
  list(APPEND btf_fields_objs "${obj}")
endforeach()
set(btf_fields "${btf_corpus_dir}/btf_fields.h")
add_custom_command(OUTPUT "${btf_fields}"
  COMMAND /usr/bin/python3 "${dir}/gen_corpus.py" "${btf_fields}" ${btf_fields_args}
  DEPENDS "${dir}/gen_corpus.py" ${btf_fields_objs}
  COMMENT "Making the field parser's fixtures"
  VERBATIM)
add_custom_target(bpf_btf_fields DEPENDS "${btf_fields}")
add_dependencies(bpf_btf_corpus_inc bpf_btf_fields)
