# The validator test hands the address addition a test NIC.
list(APPEND extra_libs orvek_test_nic)
