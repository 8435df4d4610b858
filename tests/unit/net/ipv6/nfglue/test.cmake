# The output route lookup is answered by the tests (routes of their own on
# test NICs), so that each re-lookup and its flow can be seen.
list(APPEND extra_libs orvek_test_nic)
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek22ip6_route_output_flagsEPNS_3netEPKNS_4sockEPNS_6flowi6Ei)
