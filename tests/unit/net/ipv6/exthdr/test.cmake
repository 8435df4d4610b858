# Packets with extension headers are built by scapy at build time (RPL
# headers as raw bytes) and handed to the headers' receive handlers as the
# protocol walk hands them; what the handlers send on (forwarded packets,
# packets pushed for sending) is read back by the protocol analyser.
# The services around the headers are answered by the tests (wraps.cpp):
# input routes, new receives, ICMPv6 errors, the RPL loop check and the
# IOAM namespace and trace calls; the drop call records its reason, then
# frees. RPL compression is the real one, checked by the analyser's reading
# of the forwarded headers.
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
set(exthdr_frames "${CMAKE_CURRENT_BINARY_DIR}/exthdr_frames.txt")
add_custom_command(OUTPUT "${exthdr_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6/exthdr_frames.py" > "${exthdr_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6/exthdr_frames.py" VERBATIM)
file(GLOB exthdr_test_sources "${dir}/*.cpp")
set_source_files_properties(${exthdr_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_EXTHDR_FRAMES=\"${exthdr_frames}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${exthdr_frames}")
foreach(sym
    _ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE
    _ZN5orvek10icmp6_sendEPNS_7sk_buffEhhjPKNS_8in6_addrEPKNS_14inet6_skb_parmE
    _ZN5orvek24icmpv6_param_prob_reasonEPNS_7sk_buffEhiNS_15skb_drop_reasonE
    _ZN5orvek15ip6_route_inputEPNS_7sk_buffE
    _ZN5orvek8netif_rxEPNS_7sk_buffE
    _ZN5orvek21ipv6_chk_rpl_srh_loopEPNS_3netEPKNS_8in6_addrEh
    _ZN5orvek15ioam6_namespaceEPNS_3netENS_4be16E
    _ZN5orvek27ioam6_trace_compute_nodelenEj
    _ZN5orvek21ioam6_fill_trace_dataEPNS_7sk_buffEPNS_15ioam6_namespaceEPNS_15ioam6_trace_hdrEb)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
