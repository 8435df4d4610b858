# The raw-socket tests reuse the UDP tests' base (the AF_INET sockets, user
# memory, datagram injection and recorded drops); their datagrams are built
# by scapy at build time and loaded through the same reader.
list(APPEND private_dirs tests/unit/net/socket tests/unit/net/ipv4/af_inet tests/unit/net/ipv4/udp net/core fs net/ipv4)
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(raw_datagrams "${CMAKE_CURRENT_BINARY_DIR}/raw_datagrams.txt")
add_custom_command(OUTPUT "${raw_datagrams}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/raw/make_datagrams.py" > "${raw_datagrams}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/raw/make_datagrams.py" VERBATIM)
file(GLOB raw_test_sources "${dir}/*.cpp")
set_source_files_properties(${raw_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_UDP_DATAGRAMS=\"${raw_datagrams}\""
  OBJECT_DEPENDS "${raw_datagrams}")
# Drops are recorded with their reasons; ICMP errors the layer raises are
# recorded instead of sent.
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE
  -Wl,--wrap=_ZN5orvek11__icmp_sendEPNS_7sk_buffEiiNS_4be32EPKNS_7ip_optsE)
