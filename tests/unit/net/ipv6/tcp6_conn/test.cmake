# TCP over IPv6 on real AF_INET6 stream sockets, end to end on this host.
# The IPv6 route lookup and transmit are answered by the tests (wraps.cpp):
# every lookup gets a local route on loopback and every transmitted segment
# is kept, then handed back to the IPv6 receive entry when the test pumps
# the wire, so that both ends run through the whole TCPv6 path. IPv4-mapped
# peers use the real IPv4 path over loopback. What went over the wire is
# read back by the protocol analyser with its checksum checks on.
list(APPEND private_dirs tests/unit/net/socket tests/unit/net/ipv4/af_inet net/core fs net/ipv4 net/ipv6)
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_TSHARK tshark REQUIRED)
file(GLOB tcp6_conn_test_sources "${dir}/*.cpp")
set_source_files_properties(${tcp6_conn_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
foreach(sym
    _ZN5orvek19ip6_dst_lookup_flowEPNS_3netEPKNS_4sockEPNS_6flowi6EPKNS_8in6_addrE
    _ZN5orvek8ip6_xmitEPKNS_4sockEPNS_7sk_buffEPNS_6flowi6EjPNS_14ipv6_txoptionsEij)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
