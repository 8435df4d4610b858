# The tests of TCP's metrics cache drive it with bare TCP socks on routes
# the tests make, and its generic-netlink family through netlink sockets of
# the netlink tests' fixture (simulated user memory); second namespaces come
# from the namespace core (its private header is in net/core).
list(APPEND private_dirs tests/unit/net/netlink net/netlink net/core)
list(APPEND extra_libs orvek_test_nic)
