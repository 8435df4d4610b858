# Ethernet frames built by scapy at build time, and those of an lwIP host
# on the wire, are handed to ICMPv6 receive on a test NIC with IPv6 device state of the tests' own; every
# frame the host sends goes out through the real ND transmit path, IPv6
# output and the ND table to the NIC, and is read back by the protocol
# analyser. The address-configuration and route services around ND are
# answered and recorded by the tests (wraps.cpp): the device's addresses
# (with their flags and DAD nonces), DAD failures, source selection,
# anycast and on-link checks, group joins, prefixes, default routers, MTU
# changes, link notifications, user-option messages and redirects without
# a header; the drop call records its reason, then frees.
list(APPEND extra_libs orvek_test_nic orvek_lwip_peer)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
set(nd_frames "${CMAKE_CURRENT_BINARY_DIR}/nd_frames.txt")
add_custom_command(OUTPUT "${nd_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6/make_nd_frames.py" > "${nd_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6/make_nd_frames.py" VERBATIM)
file(GLOB nd_test_sources "${dir}/*.cpp")
set_source_files_properties(${nd_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_ND_FRAMES=\"${nd_frames}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${nd_frames}")
foreach(sym
    _ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE
    _ZN5orvek15ipv6_get_ifaddrEPNS_3netEPKNS_8in6_addrEPNS_10net_deviceEi
    _ZN5orvek15ipv6_get_lladdrEPNS_10net_deviceEPNS_8in6_addrEj
    _ZN5orvek23ipv6_chk_addr_and_flagsEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEbij
    _ZN5orvek20addrconf_dad_failureEPNS_7sk_buffEPNS_12inet6_ifaddrE
    _ZN5orvek18ipv6_dev_get_saddrEPNS_3netEPKNS_10net_deviceEPKNS_8in6_addrEjPS5_
    _ZN5orvek19ipv6_chk_acast_addrEPNS_3netEPNS_10net_deviceEPKNS_8in6_addrE
    _ZN5orvek15ipv6_chk_prefixEPKNS_8in6_addrEPNS_10net_deviceE
    _ZN5orvek15ipv6_dev_mc_incEPNS_10net_deviceEPKNS_8in6_addrE
    _ZN5orvek15ipv6_dev_mc_decEPNS_10net_deviceEPKNS_8in6_addrE
    _ZN5orvek19addrconf_prefix_rcvEPNS_10net_deviceEPhib
    _ZN5orvek11rtnl_notifyEPNS_7sk_buffEPNS_3netEjjPKNS_8nlmsghdrENS_5gfp_tE
    _ZN5orvek19inet6_ifinfo_notifyEiPNS_9inet6_devE
    _ZN5orvek22ip6_redirect_no_headerEPNS_7sk_buffEPNS_3netEi
    _ZN5orvek19rt6_get_dflt_routerEPNS_3netEPKNS_8in6_addrEPNS_10net_deviceE
    _ZN5orvek19rt6_add_dflt_routerEPNS_3netEPKNS_8in6_addrEPNS_10net_deviceEjj
    _ZN5orvek10ip6_del_rtEPNS_3netEPNS_9fib6_infoEb
    _ZN5orvek14rt6_mtu_changeEPNS_10net_deviceEj
    _ZN5orvek11fib6_run_gcEmPNS_3netEb
    _ZN5orvek22ip6_route_output_flagsEPNS_3netEPKNS_4sockEPNS_6flowi6Ei)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
