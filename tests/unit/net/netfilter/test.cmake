# The hooks run on test NICs; /proc listings are read through procfs's
# private records and the file-system tests' mount helpers.
list(APPEND private_dirs fs)
list(APPEND extra_libs orvek_test_nic)
