# The datagram support of AF_INET6 sockets on sockets of a test transport:
# the address classification, the host's addresses, the output route
# lookup and the socket's route store are answered by the tests' own tables
# (wraps.cpp), so each rule of connect and the control messages can be
# driven alone.
foreach(sym
    _ZN5orvek16__ipv6_addr_typeEPKNS_8in6_addrE
    _ZN5orvek23ipv6_chk_addr_and_flagsEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEbij
    _ZN5orvek23ipv6_chk_acast_addr_srcEPNS_3netEPNS_10net_deviceEPKNS_8in6_addrE
    _ZN5orvek19ip6_dst_lookup_flowEPNS_3netEPKNS_4sockEPNS_6flowi6EPKNS_8in6_addrE
    _ZN5orvek21ip6_sk_dst_store_flowEPNS_4sockEPNS_9dst_entryEPKNS_6flowi6E)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
