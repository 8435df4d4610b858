# The "SEG6" family is driven through netlink sockets of the netlink tests'
# fixture (simulated user memory); second namespaces come from the
# namespace core (its private header is in net/core).
list(APPEND private_dirs tests/unit/net/netlink tests/unit/net/ipv6 net/netlink net/core)
