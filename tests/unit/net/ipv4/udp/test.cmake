# The UDP tests reuse the AF_INET tests' base (simulated user memory, the
# calls made straight on their handlers, IPv4 socket addresses); UDP's
# private headers are in net/ipv4.
list(APPEND private_dirs tests/unit/net/socket tests/unit/net/ipv4/af_inet net/core fs net/ipv4)
list(APPEND extra_libs orvek_test_nic)
# Received datagrams are built by scapy at build time. Drops are recorded
# with their reasons, port-unreachable answers are recorded instead of
# sent, and every datagram UDP hands to the IPv4 layer is copied first.
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(udp_datagrams "${CMAKE_CURRENT_BINARY_DIR}/udp_datagrams.txt")
add_custom_command(OUTPUT "${udp_datagrams}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/udp/make_datagrams.py" > "${udp_datagrams}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/udp/make_datagrams.py" VERBATIM)
# Classic filters compiled by tcpdump for raw IP captures, with the
# datagrams tcpdump keeps (tests/fixtures/filter).
find_program(ORVEK_TCPDUMP tcpdump REQUIRED)
set(udp_filters "${CMAKE_CURRENT_BINARY_DIR}/udp_filters.txt")
add_custom_command(OUTPUT "${udp_filters}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/filter/make_filters.py" "${ORVEK_TCPDUMP}"
    "${CMAKE_CURRENT_BINARY_DIR}/udp_filters" > "${udp_filters}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/filter/make_filters.py" VERBATIM)
file(GLOB udp_test_sources "${dir}/*.cpp")
# Segments built by the offload code are read back by the protocol analyser.
find_program(ORVEK_TSHARK tshark REQUIRED)
set_source_files_properties(${udp_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_UDP_DATAGRAMS=\"${udp_datagrams}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\";ORVEK_UDP_FILTERS=\"${udp_filters}\""
  OBJECT_DEPENDS "${udp_datagrams};${udp_filters}")
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE
  -Wl,--wrap=_ZN5orvek11__icmp_sendEPNS_7sk_buffEiiNS_4be32EPKNS_7ip_optsE
  -Wl,--wrap=_ZN5orvek11ip_send_skbEPNS_3netEPNS_7sk_buffE
  -Wl,--wrap=_ZN5orvek12ip_local_outEPNS_3netEPNS_4sockEPNS_7sk_buffE)
# An lwIP host is the independent peer of the round-trip tests.
list(APPEND extra_libs orvek_lwip_peer)
