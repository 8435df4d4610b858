# The capability test is wrapped at link time, so each test chooses the
# capabilities the loading task holds (main.cpp).
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi")
# The clang programs: progs/net_types.c compiled for the host's byte order,
# one program per section, taken out by tools/gen-bpf-verifier-corpus.
orvek_bpf_object(filter_types_obj "${dir}/progs/net_types.c" bpfel)
set(filter_types_dir "${CMAKE_BINARY_DIR}/generated/filter_types")
set(filter_types_corpus "${filter_types_dir}/net_types_corpus.h")
add_custom_command(OUTPUT "${filter_types_corpus}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${filter_types_dir}"
  COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/gen-bpf-verifier-corpus" "${filter_types_obj}" "${filter_types_corpus}"
    socket tc xdp lwt_xmit sockops sk_skb sk_msg sk_reuseport flow_dissector sk_lookup
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen-bpf-verifier-corpus" "${filter_types_obj}"
  COMMENT "Making the network program types' clang programs"
  VERBATIM)
add_custom_target(filter_types_corpus DEPENDS "${filter_types_corpus}")
add_library(filter_types_corpus_inc INTERFACE)
target_include_directories(filter_types_corpus_inc INTERFACE "${filter_types_dir}")
add_dependencies(filter_types_corpus_inc filter_types_corpus)
list(APPEND extra_libs filter_types_corpus_inc)
# The walk environment runs the verifier's passes, declared in its private
# header.
list(APPEND private_dirs kernel/bpf)
