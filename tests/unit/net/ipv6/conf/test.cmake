# The "net/ipv6/conf" directories are read and written through a private
# mount of proc; the devices are test NICs and the routing-netlink tests'
# sockets listen for the configuration announcements, every message read
# back by the protocol analyser.
list(APPEND private_dirs net/core net/ipv6 fs)
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_TSHARK tshark REQUIRED)
file(GLOB conf6_test_sources "${dir}/*_test.cpp")
set_source_files_properties(${conf6_test_sources} PROPERTIES COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
# Start-up registers address configuration's device notifier; the tests
# follow its events on their devices.
set(own_program TRUE)
# The route layer's calls, the DAD, advertisement and solicitation
# messages and the reports at the end of DAD are
# answered and recorded by the tests (wraps.cpp).
foreach(sym
    _ZN5orvek18addrconf_f6i_allocEPNS_3netEPNS_9inet6_devEPKNS_8in6_addrEbNS_5gfp_tEPNS_15netlink_ext_ackE
    _ZN5orvek21fib6_info_destroy_rcuEPNS_12rcu_callbackE
    _ZN5orvek10ip6_ins_rtEPNS_3netEPNS_9fib6_infoE
    _ZN5orvek10ip6_del_rtEPNS_3netEPNS_9fib6_infoEb
    _ZN5orvek21addrconf_prefix_routeEPKNS_8in6_addrEijPNS_10net_deviceEmjNS_5gfp_tE
    _ZN5orvek11rt6_sync_upEPNS_10net_deviceEh
    _ZN5orvek14rt6_disable_ipEPNS_10net_deviceEm
    _ZN5orvek14rt6_mtu_changeEPNS_10net_deviceEj
    _ZN5orvek17rt6_sync_down_devEPNS_10net_deviceEm
    _ZN5orvek13ndisc_send_nsEPNS_10net_deviceEPKNS_8in6_addrES4_S4_y
    _ZN5orvek13ndisc_send_rsEPNS_10net_deviceEPKNS_8in6_addrES4_
    _ZN5orvek10ipv6_mc_upEPNS_9inet6_devE
    _ZN5orvek13ndisc_send_naEPNS_10net_deviceEPKNS_8in6_addrES4_bbbb
    _ZN5orvek20ipv6_mc_dad_completeEPNS_9inet6_devE
    _ZN5orvek16addrconf_dad_runEPNS_9inet6_devEb
    _ZN5orvek22rt6_purge_dflt_routersEPNS_3netE)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
