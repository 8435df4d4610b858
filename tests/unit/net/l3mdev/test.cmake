# The hooks are asked about test NICs.
list(APPEND extra_libs orvek_test_nic)
