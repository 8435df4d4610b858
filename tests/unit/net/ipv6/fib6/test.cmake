# The FIB6 tree and table tests build random route sets against a model of
# their own; node allocations can be made to fail (wraps.cpp). The dump tests
# write one record per route in place of the route message (dump_test.cpp)
# and read /proc through the seq file core (fs/ for its private header); route
# notifications are counted, not built (their routes use made-up devices). The
# rule tests go through the routing-netlink tests' fixture (net/core, the
# test NIC) and every message is read back by the protocol analyser.
list(APPEND private_dirs fs net/core)
list(APPEND extra_libs orvek_test_nic
  -Wl,--wrap=_ZN5orvek16kmem_cache_allocEPNS_10kmem_cacheENS_5gfp_tE
  -Wl,--wrap=_ZN5orvek14rt6_dump_routeEPNS_9fib6_infoEPvj
  -Wl,--wrap=_ZN5orvek15inet6_rt_notifyEiPNS_9fib6_infoEPNS_7nl_infoEj)
find_program(ORVEK_TSHARK tshark REQUIRED)
set_source_files_properties("${dir}/rules_test.cpp" PROPERTIES COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
