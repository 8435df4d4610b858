# The engine's private header is in net/core; the entries run on the test
# NIC. Module requests are recorded.
list(APPEND private_dirs net/core)
list(APPEND extra_libs orvek_test_nic)
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14request_moduleEPKcz)
