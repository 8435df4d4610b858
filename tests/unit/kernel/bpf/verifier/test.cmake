# The verifier's passes run on environments the tests build, in a booted
# kernel (the bpf() tests' start-up, ../bpf_main.cpp) so that maps and
# descriptors exist. The verifier's messages are caught by wrapping its
# print at link time; the capability test and the map type table are
# wrapped as for the bpf() tests, and the BTF type and name lookups answer
# for the small type tables the tests build (btf_tables.cpp); the
# attach-target check answers as a test asks (attach_test.cpp), and the
# rewriting primitives the passes after the walk call are stand-ins that
# record their calls (rewrite_doubles.h).
set(own_program TRUE)
set(extra_libs "-Wl,--wrap=_ZN5orvek7verboseEPvPKcz" "-Wl,--wrap=_ZN5orvek7capableEi"
  "-Wl,--wrap=_ZN5orvek16bpf_map_type_opsEj" "-Wl,--wrap=_ZN5orvek14btf_type_by_idEPKNS_3btfEj"
  "-Wl,--wrap=_ZN5orvek18btf_name_by_offsetEPKNS_3btfEj"
  "-Wl,--wrap=_ZN5orvek23btf_type_skip_modifiersEPKNS_3btfEjPj"
  "-Wl,--wrap=_ZN5orvek23bpf_check_attach_targetEPNS_16bpf_verifier_logEPKNS_8bpf_progES4_jPNS_22bpf_attach_target_infoE"
  "-Wl,--wrap=_ZN5orvek19bpf_patch_insn_dataEPNS_16bpf_verifier_envEjPKNS_8bpf_insnEj"
  "-Wl,--wrap=_ZN5orvek21verifier_remove_insnsEPNS_16bpf_verifier_envEjj"
  "-Wl,--wrap=_ZN5orvek15inline_bpf_loopEPNS_16bpf_verifier_envEiijPj"
  "-Wl,--wrap=_ZN5orvek12jit_subprogsEPNS_16bpf_verifier_envE")
list(APPEND private_dirs fs)
