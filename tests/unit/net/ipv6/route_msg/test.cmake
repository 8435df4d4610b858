# The IPv6 route messages over a NETLINK_ROUTE socket, through the routing-netlink tests'
# fixture (net/core, the test NIC); every message is read back by the protocol analyser. The
# namespace's route state is made by the tests (wraps.cpp), which also answer the address types
# and the addresses of this host (and the address records neighbour discovery answers for). Two
# copies of lwIP are a router of a test NIC's link and a host behind it, or the hosts on two
# test NICs' wires that this host routes between.
list(APPEND private_dirs net/core)
list(APPEND extra_libs orvek_test_nic orvek_lwip_peer orvek_lwip_peer_b)
foreach(sym
    _ZN5orvek16__ipv6_addr_typeEPKNS_8in6_addrE
    _ZN5orvek23ipv6_chk_addr_and_flagsEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEbij
    _ZN5orvek13ipv6_chk_addrEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEi
    _ZN5orvek15ipv6_get_ifaddrEPNS_3netEPKNS_8in6_addrEPNS_10net_deviceEi)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
find_program(ORVEK_TSHARK tshark REQUIRED)
file(GLOB route_msg_test_sources "${dir}/*.cpp")
set_source_files_properties(${route_msg_test_sources} PROPERTIES COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
