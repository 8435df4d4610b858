# The view is read on test NICs.
list(APPEND extra_libs orvek_test_nic)
