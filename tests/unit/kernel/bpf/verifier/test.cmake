# The verifier's passes run on environments the tests build, in a booted
# kernel (the bpf() tests' start-up, ../bpf_main.cpp) so that maps and
# descriptors exist. The verifier's messages are caught by wrapping its
# print at link time; the capability test and the map type table are
# wrapped as for the bpf() tests, and the BTF type and name lookups answer
# for the small type tables the tests build (btf_tables.cpp); the
# attach-target check answers as a test asks (attach_test.cpp).
set(own_program TRUE)
set(extra_libs "-Wl,--wrap=_ZN5orvek7verboseEPvPKcz" "-Wl,--wrap=_ZN5orvek7capableEi"
  "-Wl,--wrap=_ZN5orvek16bpf_map_type_opsEj" "-Wl,--wrap=_ZN5orvek14btf_type_by_idEPKNS_3btfEj"
  "-Wl,--wrap=_ZN5orvek18btf_name_by_offsetEPKNS_3btfEj"
  "-Wl,--wrap=_ZN5orvek23btf_type_skip_modifiersEPKNS_3btfEjPj"
  "-Wl,--wrap=_ZN5orvek23bpf_check_attach_targetEPNS_16bpf_verifier_logEPKNS_8bpf_progES4_jPNS_22bpf_attach_target_infoE")
list(APPEND private_dirs fs)
