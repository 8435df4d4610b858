# The scheduler's tests run on the test NIC's rings and reach the
# scheduler's private headers.
list(APPEND private_dirs net/sched)
list(APPEND extra_libs orvek_test_nic)
