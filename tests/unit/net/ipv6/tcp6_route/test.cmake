# The connection-socket routing tests drive the IPv6 hooks with routes of
# their own: the route lookup, the transmit-option step, the IPv6 transmit
# and the address classification are answered (and the first three
# recorded) by the tests, so that
# each hook's flow, cache and error rules can be checked alone.
list(APPEND private_dirs net/ipv6)
foreach(sym
    _ZN5orvek16__ipv6_addr_typeEPKNS_8in6_addrE
    _ZN5orvek14fl6_update_dstEPNS_6flowi6EPKNS_14ipv6_txoptionsEPNS_8in6_addrE
    _ZN5orvek19ip6_dst_lookup_flowEPNS_3netEPKNS_4sockEPNS_6flowi6EPKNS_8in6_addrE
    _ZN5orvek8ip6_xmitEPKNS_4sockEPNS_7sk_buffEPNS_6flowi6EjPNS_14ipv6_txoptionsEij)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
set(own_program TRUE)
