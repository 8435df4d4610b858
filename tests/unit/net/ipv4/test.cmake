# Address routes and nexthop events are driven through test NICs.
list(APPEND extra_libs orvek_test_nic)
