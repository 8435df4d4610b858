# The frame-path tests send management frames on a test NIC conduit that
# hands them to the switch model.
list(APPEND private_dirs net/core)
list(APPEND extra_libs orvek_test_nic)
