# The requests go over a real generic-netlink socket: the netlink tests'
# fixture; the devlink sources' private header is shared with the tests.
list(APPEND private_dirs net/netlink net/devlink net/core)
list(APPEND extra_libs orvek_test_nic)
