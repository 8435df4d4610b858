# The socket and FIB helpers of networking BPF against the real stack:
# TCP and UDP sockets of both families connected over loopback, network
# namespaces with test NICs and routes, and programs through the verifier
# and the interpreter.
list(APPEND private_dirs tests/unit/net/socket tests/unit/net/ipv4/af_inet net/ipv4 net/ipv6 fs)
list(APPEND extra_libs orvek_test_nic)
set(own_program TRUE)
# What a socket builds for the tests' silent peer is dropped (wraps.cpp).
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek21ip_build_and_send_pktEPNS_7sk_buffEPKNS_4sockENS_4be32ES5_PNS_11ip_opts_rcuEh)
# The clang programs: progs/sock_progs.c compiled for the host's byte
# order, one program per section, taken out by tools/gen-bpf-verifier-corpus.
orvek_bpf_object(sock_progs_obj "${dir}/progs/sock_progs.c" bpfel)
set(sock_progs_dir "${CMAKE_BINARY_DIR}/generated/filter_sock")
set(sock_progs_corpus "${sock_progs_dir}/sock_progs_corpus.h")
add_custom_command(OUTPUT "${sock_progs_corpus}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${sock_progs_dir}"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/gen-bpf-verifier-corpus" "${sock_progs_obj}" "${sock_progs_corpus}"
    tc xdp sockops
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen-bpf-verifier-corpus" "${sock_progs_obj}"
  COMMENT "Making the socket helpers' clang programs"
  VERBATIM)
add_custom_target(sock_progs_corpus DEPENDS "${sock_progs_corpus}")
add_library(sock_progs_corpus_inc INTERFACE)
target_include_directories(sock_progs_corpus_inc INTERFACE "${sock_progs_dir}")
add_dependencies(sock_progs_corpus_inc sock_progs_corpus)
list(APPEND extra_libs sock_progs_corpus_inc)
