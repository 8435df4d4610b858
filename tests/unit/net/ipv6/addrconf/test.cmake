# The per-device state is made and released on test NICs. The services it
# calls that belong to other layers (multicast membership, the per-device
# sysctl directory and statistics file, route insertion, per-CPU counter
# allocation; address classification, host and prefix routes, anycast
# membership, address messages and validators) are answered and recorded
# by the tests (wraps.cpp); so are the neighbour-discovery messages DAD and
# router solicitation send, with the virtual time of each, and the
# interface identifiers they regenerate (the autoconfiguration tests reach
# the generators themselves through their real names), and the
# RTM_NEWPREFIX messages prefix options announce; a test may stand one
# prefix route in for the main table's, and choose 8-byte random draws.
list(APPEND extra_libs orvek_test_nic)
foreach(sym
    _ZN5orvek15ipv6_dev_mc_incEPNS_10net_deviceEPKNS_8in6_addrE
    _ZN5orvek16ipv6_mc_init_devEPNS_9inet6_devE
    _ZN5orvek19ipv6_mc_destroy_devEPNS_9inet6_devE
    _ZN5orvek10ipv6_mc_upEPNS_9inet6_devE
    _ZN5orvek24addrconf_sysctl_registerEPNS_9inet6_devE
    _ZN5orvek18snmp6_register_devEPNS_9inet6_devE
    _ZN5orvek20snmp6_unregister_devEPNS_9inet6_devE
    _ZN5orvek13ip6_route_addEPNS_11fib6_configENS_5gfp_tEPNS_15netlink_ext_ackE
    _ZN5orvek14__alloc_percpuEjj
    _ZN5orvek16__ipv6_addr_typeEPKNS_8in6_addrE
    _ZN5orvek10ip6_del_rtEPNS_3netEPNS_9fib6_infoEb
    _ZN5orvek10ip6_ins_rtEPNS_3netEPNS_9fib6_infoE
    _ZN5orvek17__ipv6_dev_ac_decEPNS_9inet6_devEPKNS_8in6_addrE
    _ZN5orvek17__ipv6_dev_ac_incEPNS_9inet6_devEPKNS_8in6_addrE
    _ZN5orvek17__ipv6_dev_mc_decEPNS_9inet6_devEPKNS_8in6_addrE
    _ZN5orvek17inet6_fill_ifaddrEPNS_7sk_buffEPKNS_12inet6_ifaddrEPNS_15inet6_fill_argsE
    _ZN5orvek18addrconf_f6i_allocEPNS_3netEPNS_9inet6_devEPKNS_8in6_addrEbNS_5gfp_tEPNS_15netlink_ext_ackE
    _ZN5orvek18rt6_remove_prefsrcEPNS_12inet6_ifaddrE
    _ZN5orvek20cleanup_prefix_routeEPNS_12inet6_ifaddrEmbb
    _ZN5orvek21addrconf_prefix_routeEPKNS_8in6_addrEijPNS_10net_deviceEmjNS_5gfp_tE
    _ZN5orvek21fib6_info_destroy_rcuEPNS_12rcu_callbackE
    _ZN5orvek25addrconf_get_prefix_routeEPKNS_8in6_addrEiPKNS_10net_deviceEjjb
    _ZN5orvek39inet6addr_validator_notifier_call_chainEmPv
    _ZN5orvek13ndisc_send_naEPNS_10net_deviceEPKNS_8in6_addrES4_bbbb
    _ZN5orvek13ndisc_send_nsEPNS_10net_deviceEPKNS_8in6_addrES4_S4_y
    _ZN5orvek13ndisc_send_rsEPNS_10net_deviceEPKNS_8in6_addrES4_
    _ZN5orvek15addrconf_ifdownEPNS_10net_deviceEb
    _ZN5orvek19ipv6_generate_eui64EPhPNS_10net_deviceE
    _ZN5orvek20ipv6_mc_dad_completeEPNS_9inet6_devE
    _ZN5orvek28ipv6_generate_stable_addressEPNS_8in6_addrEhPKNS_9inet6_devE
    _ZN5orvek11rtnl_notifyEPNS_7sk_buffEPNS_3netEjjPKNS_8nlmsghdrENS_5gfp_tE
    _ZN5orvek11fib6_locateEPNS_9fib6_nodeEPKNS_8in6_addrEiS4_ib
    _ZN5orvek14fib6_get_tableEPNS_3netEj
    _ZN5orvek16get_random_bytesEPvj)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
