# UDP and UDP-Lite over IPv6 on real AF_INET6 sockets: received datagrams
# are built by scapy at build time and handed to the receive entry as the
# IPv6 input would; sent datagrams are taken where the IPv6 output would
# send them and read back by the protocol analyser. The services around
# the transport that are answered by the tests are wrapped (wraps.cpp):
# the output route lookup (a route on loopback), the packet send, the
# ICMPv6 errors sent and their conversion to error numbers, the push of
# corked ICMPv6 requests (recorded, then flushed), the classification of
# addresses by prefix, and the multicast source filter.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
set(udp6_frames "${CMAKE_CURRENT_BINARY_DIR}/udp6_datagrams.txt")
add_custom_command(OUTPUT "${udp6_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/udp6/make_datagrams.py" > "${udp6_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/udp6/make_datagrams.py" VERBATIM)
file(GLOB udp6_test_sources "${dir}/*.cpp")
set_source_files_properties(${udp6_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_UDP6_FRAMES=\"${udp6_frames}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${udp6_frames}")
foreach(sym
    _ZN5orvek12ip6_send_skbEPNS_7sk_buffE
    _ZN5orvek22ip6_sk_dst_lookup_flowEPNS_4sockEPNS_6flowi6EPKNS_8in6_addrEb
    _ZN5orvek10icmp6_sendEPNS_7sk_buffEhhjPKNS_8in6_addrEPKNS_14inet6_skb_parmE
    _ZN5orvek14inet6_mc_checkEPKNS_4sockEPKNS_8in6_addrES5_
    _ZN5orvek18icmpv6_err_convertEhhPi
    _ZN5orvek16__ipv6_addr_typeEPKNS_8in6_addrE
    _ZN5orvek26icmpv6_push_pending_framesEPNS_4sockEPNS_6flowi6EPNS_8icmp6hdrEi
    _ZN5orvek19ip6_dst_lookup_flowEPNS_3netEPKNS_4sockEPNS_6flowi6EPKNS_8in6_addrE)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
list(APPEND private_dirs fs)
