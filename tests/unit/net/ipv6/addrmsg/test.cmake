# IPv6 address, netconf and link messages over routing-netlink sockets.
# What address configuration asks of routing (host and prefix routes) and of
# the per-device sysctl directories is answered and recorded by the tests
# (wraps.cpp), as is the address classification, the router solicitation
# a token sends and the reports MLD would send once DAD completes;
# multicast membership is the real one on devices left down, so that
# nothing is sent. Every message is read back by
# the protocol analyser.
list(APPEND private_dirs net/core net/ipv6)
list(APPEND extra_libs orvek_test_nic)
foreach(sym
    _ZN5orvek16__ipv6_addr_typeEPKNS_8in6_addrE
    _ZN5orvek18addrconf_f6i_allocEPNS_3netEPNS_9inet6_devEPKNS_8in6_addrEbNS_5gfp_tEPNS_15netlink_ext_ackE
    _ZN5orvek21fib6_info_destroy_rcuEPNS_12rcu_callbackE
    _ZN5orvek10ip6_ins_rtEPNS_3netEPNS_9fib6_infoE
    _ZN5orvek10ip6_del_rtEPNS_3netEPNS_9fib6_infoEb
    _ZN5orvek13ip6_route_addEPNS_11fib6_configENS_5gfp_tEPNS_15netlink_ext_ackE
    _ZN5orvek21addrconf_prefix_routeEPKNS_8in6_addrEijPNS_10net_deviceEmjNS_5gfp_tE
    _ZN5orvek25addrconf_get_prefix_routeEPKNS_8in6_addrEiPKNS_10net_deviceEjjb
    _ZN5orvek24addrconf_sysctl_registerEPNS_9inet6_devE
    _ZN5orvek26addrconf_sysctl_unregisterEPNS_9inet6_devE
    _ZN5orvek13ndisc_send_rsEPNS_10net_deviceEPKNS_8in6_addrES4_
    _ZN5orvek20ipv6_mc_dad_completeEPNS_9inet6_devE)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
find_program(ORVEK_TSHARK tshark REQUIRED)
file(GLOB addrmsg_test_sources "${dir}/*.cpp")
set_source_files_properties(${addrmsg_test_sources} PROPERTIES COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
