# The agent side uses the netlink tests' fixture (and through it the socket
# tests' simulated user memory and datagram pairs).
list(APPEND private_dirs net/netlink)
list(APPEND extra_libs orvek_test_nic)
