# Socket maps against the real stack: TCP pairs over loopback, UDP and
# AF_UNIX sockets, map calls through bpf(), and clang verdict programs
# through the verifier and the interpreter.
list(APPEND private_dirs tests/unit/net/socket tests/unit/net/ipv4/af_inet net/core net/ipv4 net/unix fs)
list(APPEND extra_libs orvek_test_nic)
# The clang programs: progs/sockmap_progs.c compiled for the host's byte
# order, one program per function, taken out by
# tools/gen-bpf-verifier-corpus.
orvek_bpf_object(sockmap_progs_obj "${dir}/progs/sockmap_progs.c" bpfel)
set(sockmap_progs_dir "${CMAKE_BINARY_DIR}/generated/sock_map")
set(sockmap_progs_corpus "${sockmap_progs_dir}/sockmap_progs_corpus.h")
add_custom_command(OUTPUT "${sockmap_progs_corpus}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${sockmap_progs_dir}"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/gen-bpf-verifier-corpus" "${sockmap_progs_obj}" "${sockmap_progs_corpus}"
    sk_skb sk_msg
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen-bpf-verifier-corpus" "${sockmap_progs_obj}"
  COMMENT "Making the socket-map tests' clang programs"
  VERBATIM)
add_custom_target(sockmap_progs_corpus DEPENDS "${sockmap_progs_corpus}")
add_library(sockmap_progs_corpus_inc INTERFACE)
target_include_directories(sockmap_progs_corpus_inc INTERFACE "${sockmap_progs_dir}")
add_dependencies(sockmap_progs_corpus_inc sockmap_progs_corpus)
list(APPEND extra_libs sockmap_progs_corpus_inc)
