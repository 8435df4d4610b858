# The per-device state is made and released on test NICs. The services it
# calls that belong to other layers (multicast membership, the per-device
# sysctl directory and statistics file, route insertion, per-CPU counter
# allocation) are answered and recorded by the tests (wraps.cpp).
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
    _ZN5orvek14__alloc_percpuEjj)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
set(own_program TRUE)
