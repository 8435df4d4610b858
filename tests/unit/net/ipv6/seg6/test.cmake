# The "SEG6" family is driven through netlink sockets of the netlink tests'
# fixture (simulated user memory); second namespaces come from the
# namespace core (its private header is in net/core). The extension-header
# walk that finds a packet's routing header is the tests' own (srh_test.cpp),
# so that the header's pulling and checking can be driven alone.
list(APPEND private_dirs tests/unit/net/netlink tests/unit/net/ipv6 tests/unit/net/socket net/netlink net/core)
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek13ipv6_find_hdrEPKNS_7sk_buffEPjiPtPi)
set(own_program TRUE)
