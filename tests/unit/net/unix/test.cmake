# The AF_UNIX tests reuse the socket tests' base (simulated user memory and
# the calls made straight on their handlers).
list(APPEND private_dirs net/core fs)
# The busy-poll tests poll a receive queue of a test NIC.
list(APPEND extra_libs orvek_test_nic)
