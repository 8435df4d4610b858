# The route entry tests run on test NICs with IPv6 device state of their own
# and a copy of the entry operations as the namespace set-up makes it. The
# ICMPv6 errors the reject routes ask for and the drop reasons are recorded
# (wraps.cpp) before the real calls free the packet; the ND entries the lookup
# scores gateways by come from the tests' own table, and the ND services a
# redirect uses (option parsing, the neighbour update and creation, address
# types) are answered and recorded by the tests (wraps.cpp).
list(APPEND extra_libs orvek_test_nic)
foreach(sym
    _ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE
    _ZN5orvek10icmp6_sendEPNS_7sk_buffEhhjPKNS_8in6_addrEPKNS_14inet6_skb_parmE
    _ZN5orvek12neigh_lookupEPNS_11neigh_tableEPKvPNS_10net_deviceE
    _ZN5orvek14__neigh_createEPNS_11neigh_tableEPKvPNS_10net_deviceEb
    _ZN5orvek19ndisc_parse_optionsEPKNS_10net_deviceEPhiPNS_15nd_option_tableE
    _ZN5orvek12ndisc_updateEPKNS_10net_deviceEPNS_9neighbourEPKhhjhPNS_15nd_option_tableE
    _ZN5orvek16__ipv6_addr_typeEPKNS_8in6_addrE)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
set(own_program TRUE)
