# The listings are read on test NICs; their sequence operations are found
# through procfs's private records.
list(APPEND extra_libs orvek_test_nic)
list(APPEND private_dirs fs)
