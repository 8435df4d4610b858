# The struct_ops tests boot the kernel as the bpf() tests do (../bpf_main.cpp)
# and wrap the same capability test and map type table. The architecture's
# trampoline generator (none on this kernel) is wrapped so that a test may
# put in a host one that enters a native program, and bpf_log is wrapped to
# catch the descriptors' messages. The function-model distiller is wrapped
# with a fallback for the plain prototypes of the test tables while the
# kernel's answers -EINVAL for every prototype.
set(own_program TRUE)
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi" "-Wl,--wrap=_ZN5orvek16bpf_map_type_opsEj"
  "-Wl,--wrap=_ZN5orvek7bpf_logEPNS_16bpf_verifier_logEPKcz"
  "-Wl,--wrap=_ZN5orvek22btf_distill_func_protoEPNS_16bpf_verifier_logEPNS_3btfEPKNS_8btf_typeEPKcPNS_14btf_func_modelE"
  "-Wl,--wrap=_ZN5orvek27arch_prepare_bpf_trampolineEPNS_15bpf_tramp_imageEPvS2_PKNS_14btf_func_modelEjPNS_14bpf_trampolineES2_")
list(APPEND private_dirs fs)
