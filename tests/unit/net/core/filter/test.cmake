# The conversion tests run the verifier's context-access rewriting,
# declared in its private header.
list(APPEND private_dirs kernel/bpf)
