# Address routes and nexthop events are driven through test NICs; route
# requests go through the routing-netlink tests' fixture (its private
# headers are in net/core), and every message they exchange is read back by
# the protocol analyser.
list(APPEND private_dirs net/core fs net/ipv4)
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_TSHARK tshark REQUIRED)
set_source_files_properties("${dir}/fib_netlink_test.cpp" "${dir}/fib_rules_test.cpp" "${dir}/route_test.cpp" "${dir}/nexthop_test.cpp" "${dir}/nexthop_res_test.cpp" PROPERTIES COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
# The ICMP errors the layer asks for are recorded, not sent.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek11__icmp_sendEPNS_7sk_buffEiiNS_4be32EPKNS_7ip_optsE)
