# The route entry tests run on test NICs with IPv6 device state of their own
# and a copy of the entry operations as the namespace set-up makes it. The
# ICMPv6 errors the reject routes ask for and the drop reasons are recorded
# (wraps.cpp) before the real calls free the packet; the ND entries the lookup
# scores gateways by come from the tests' own table, and the ND services a
# redirect uses (option parsing, the neighbour update and creation, address
# types) are answered and recorded by the tests (wraps.cpp). So are the route
# requests of the router-learned routes and the route ioctl, the deletions of
# the purge (done on the table by hand), the configured-address test of the
# preferred-source removal and the collections "flush" runs; entry allocations
# can be made to fail.
list(APPEND extra_libs orvek_test_nic)
foreach(sym
    _ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE
    _ZN5orvek10icmp6_sendEPNS_7sk_buffEhhjPKNS_8in6_addrEPKNS_14inet6_skb_parmE
    _ZN5orvek12neigh_lookupEPNS_11neigh_tableEPKvPNS_10net_deviceE
    _ZN5orvek14__neigh_createEPNS_11neigh_tableEPKvPNS_10net_deviceEb
    _ZN5orvek19ndisc_parse_optionsEPKNS_10net_deviceEPhiPNS_15nd_option_tableE
    _ZN5orvek12ndisc_updateEPKNS_10net_deviceEPNS_9neighbourEPKhhjhPNS_15nd_option_tableE
    _ZN5orvek16__ipv6_addr_typeEPKNS_8in6_addrE
    _ZN5orvek13ipv6_chk_addrEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEi
    _ZN5orvek13ip6_route_addEPNS_11fib6_configENS_5gfp_tEPNS_15netlink_ext_ackE
    _ZN5orvek13ip6_route_delEPNS_11fib6_configEPNS_15netlink_ext_ackE
    _ZN5orvek10ip6_del_rtEPNS_3netEPNS_9fib6_infoEb
    _ZN5orvek11fib6_run_gcEmPNS_3netEb
    _ZN5orvek9dst_allocEPNS_7dst_opsEPNS_10net_deviceEiit)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
# The redirects are built by scapy at build time.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(redirect_frames "${CMAKE_CURRENT_BINARY_DIR}/ipv6_redirects.txt")
add_custom_command(OUTPUT "${redirect_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6_route/make_redirects.py" > "${redirect_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6_route/make_redirects.py" VERBATIM)
set_source_files_properties("${dir}/redirect_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_REDIRECT_FRAMES=\"${redirect_frames}\""
  OBJECT_DEPENDS "${redirect_frames}")
