# The verifier's passes run on environments the tests build, in a booted
# kernel (the bpf() tests' start-up, ../bpf_main.cpp) so that maps and
# descriptors exist. The verifier's messages are caught by wrapping its
# print at link time; the capability test and the map type table are
# wrapped as for the bpf() tests, and the BTF type and name lookups answer
# for the small type tables the tests build (btf_tables.cpp), which a
# descriptor can name (btf_table_fd), counting their drops; the BTF
# checks' own lines (bpf_log) are caught with the verifier's; the
# attach-target check answers as a test asks (attach_test.cpp), and the
# rewriting primitives the passes after the walk call are stand-ins that
# record their calls (rewrite_doubles.h); the JIT answers whether it calls
# kernel functions as kfunc_test.cpp asks, and kernel symbols of its
# kfuncs get fake addresses; the XDP metadata kfuncs' type ids (none in
# the image) are those of kfunc_test.cpp's kernel BTF while it asks. Socket
# filters load with their own helper set and context checks
# (net/core/filter.cpp).
set(own_program TRUE)
set(extra_libs "-Wl,--wrap=_ZN5orvek7verboseEPvPKcz" "-Wl,--wrap=_ZN5orvek7bpf_logEPNS_16bpf_verifier_logEPKcz" "-Wl,--wrap=_ZN5orvek17bpf_verifier_vlogEPNS_16bpf_verifier_logEPKcPc" "-Wl,--wrap=_ZN5orvek7capableEi"
  "-Wl,--wrap=_ZN5orvek16bpf_map_type_opsEj" "-Wl,--wrap=_ZN5orvek14btf_type_by_idEPKNS_3btfEj"
  "-Wl,--wrap=_ZN5orvek18btf_name_by_offsetEPKNS_3btfEj"
  "-Wl,--wrap=_ZN5orvek23btf_type_skip_modifiersEPKNS_3btfEjPj" "-Wl,--wrap=_ZN5orvek13btf_get_by_fdEi"
  "-Wl,--wrap=_ZN5orvek7btf_putEPNS_3btfE"
  "-Wl,--wrap=_ZN5orvek23bpf_check_attach_targetEPNS_16bpf_verifier_logEPKNS_8bpf_progES4_jPNS_22bpf_attach_target_infoE"
  "-Wl,--wrap=_ZN5orvek19bpf_patch_insn_dataEPNS_16bpf_verifier_envEjPKNS_8bpf_insnEj"
  "-Wl,--wrap=_ZN5orvek21verifier_remove_insnsEPNS_16bpf_verifier_envEjj"
  "-Wl,--wrap=_ZN5orvek15inline_bpf_loopEPNS_16bpf_verifier_envEiijPj"
  "-Wl,--wrap=_ZN5orvek12jit_subprogsEPNS_16bpf_verifier_envE"
  "-Wl,--wrap=_ZN5orvek27bpf_jit_supports_kfunc_callEv" "-Wl,--wrap=_ZN5orvek20kallsyms_lookup_nameEPKc"
  "-Wl,--wrap=_ZN5orvek22bpf_dev_bound_kfunc_idEj" "-Wl,--wrap=_ZN5orvek25bpf_xdp_metadata_kfunc_idEi")
list(APPEND private_dirs fs)
# The clang corpus: progs/corpus.c compiled for the host's byte order, its
# programs linked and their BTF records taken out by
# tools/gen-bpf-verifier-corpus.
orvek_bpf_object(verifier_corpus_obj "${dir}/progs/corpus.c" bpfel)
set(corpus_dir "${CMAKE_BINARY_DIR}/generated/bpf_verifier")
set(corpus "${corpus_dir}/bpf_verifier_corpus.h")
add_custom_command(OUTPUT "${corpus}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${corpus_dir}"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/gen-bpf-verifier-corpus" "${verifier_corpus_obj}" "${corpus}" tc
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen-bpf-verifier-corpus" "${verifier_corpus_obj}"
  COMMENT "Making the verifier's clang corpus"
  VERBATIM)
# The helper corpus: progs/helpers.c, syscall programs calling helpers.
orvek_bpf_object(verifier_helpers_obj "${dir}/progs/helpers.c" bpfel)
set(helpers_corpus "${corpus_dir}/bpf_verifier_helpers.h")
add_custom_command(OUTPUT "${helpers_corpus}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${corpus_dir}"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/gen-bpf-verifier-corpus" "${verifier_helpers_obj}" "${helpers_corpus}" syscall
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen-bpf-verifier-corpus" "${verifier_helpers_obj}"
  COMMENT "Making the verifier's clang helper corpus"
  VERBATIM)
# The packet helper corpus: progs/net_helpers.c, a socket filter, a
# traffic-control and an XDP program calling their types' helpers.
orvek_bpf_object(verifier_net_helpers_obj "${dir}/progs/net_helpers.c" bpfel)
set(net_helpers_corpus "${corpus_dir}/bpf_verifier_net_helpers.h")
add_custom_command(OUTPUT "${net_helpers_corpus}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${corpus_dir}"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/gen-bpf-verifier-corpus" "${verifier_net_helpers_obj}" "${net_helpers_corpus}" socket tc xdp
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen-bpf-verifier-corpus" "${verifier_net_helpers_obj}"
  COMMENT "Making the verifier's clang packet helper corpus"
  VERBATIM)
# The context program: progs/ctx_reads.c, a packet program whose context
# reads the rewriting converts.
orvek_bpf_object(verifier_ctx_obj "${dir}/progs/ctx_reads.c" bpfel)
set(ctx_corpus "${corpus_dir}/bpf_verifier_ctx.h")
add_custom_command(OUTPUT "${ctx_corpus}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${corpus_dir}"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/gen-bpf-verifier-corpus" "${verifier_ctx_obj}" "${ctx_corpus}" socket
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen-bpf-verifier-corpus" "${verifier_ctx_obj}"
  COMMENT "Making the verifier's clang context program"
  VERBATIM)
add_custom_target(bpf_verifier_corpus DEPENDS "${corpus}" "${helpers_corpus}" "${net_helpers_corpus}" "${ctx_corpus}")
add_library(bpf_verifier_corpus_inc INTERFACE)
target_include_directories(bpf_verifier_corpus_inc INTERFACE "${corpus_dir}")
add_dependencies(bpf_verifier_corpus_inc bpf_verifier_corpus)
list(APPEND extra_libs bpf_verifier_corpus_inc)
