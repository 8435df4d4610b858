# The AF_INET6 socket layer's tests reuse the socket tests' base (simulated
# user memory and the calls made straight on their handlers) and read the
# family's private start-up table. The module requests of socket creation
# are recorded, and the calls into address configuration, routing and
# datagram support that the socket layer makes are answered by the tests'
# own tables (wraps.cpp), so that each of its rules can be driven alone.
# The real TCP, UDP, UDP-Lite and ping transports stay out of the family's
# switch (their start-up steps register nothing here): the tests' own
# transports take protocols 6 and 17 and are the first entries of their types.
list(APPEND private_dirs tests/unit/net/socket net/core fs net/ipv6)
foreach(sym
    _ZN5orvek14request_moduleEPKcz
    _ZN5orvek16__ipv6_addr_typeEPKNS_8in6_addrE
    _ZN5orvek13ipv6_chk_addrEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEi
    _ZN5orvek23ipv6_chk_addr_and_flagsEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEbij
    _ZN5orvek15ipv6_chk_prefixEPKNS_8in6_addrEPNS_10net_deviceE
    _ZN5orvek18addrconf_f6i_allocEPNS_3netEPNS_9inet6_devEPKNS_8in6_addrEbNS_5gfp_tEPNS_15netlink_ext_ackE
    _ZN5orvek10ip6_ins_rtEPNS_3netEPNS_9fib6_infoE
    _ZN5orvek10ip6_del_rtEPNS_3netEPNS_9fib6_infoEb
    _ZN5orvek20addrconf_join_solictEPNS_10net_deviceEPKNS_8in6_addrE
    _ZN5orvek21addrconf_leave_solictEPNS_9inet6_devEPKNS_8in6_addrE
    _ZN5orvek21fib6_info_destroy_rcuEPNS_12rcu_callbackE
    _ZN5orvek21ip6_datagram_send_ctlEPNS_3netEPNS_4sockEPNS_6msghdrEPNS_6flowi6EPNS_16ipv6_send_cookieE
    _ZN5orvek10udpv6_initEv
    _ZN5orvek14udplitev6_initEv
    _ZN5orvek11pingv6_initEv
    _ZN5orvek10tcpv6_initEv)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
# Allocations made to fail: the allocator's entry points are wrapped.
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE
  -Wl,--wrap=_ZN5orvek9__kmallocEjNS_5gfp_tE
  -Wl,--wrap=_ZN5orvek13kmalloc_traceEPNS_10kmem_cacheENS_5gfp_tEj)
# Sockets bound to a second device use a test NIC.
list(APPEND extra_libs orvek_test_nic)
# The wraps and the private start-up table keep this program to itself.
set(own_program TRUE)
