# /proc is read through the file-system tests' helpers. The route table
# registered beside "net/ipv6" is answered by the tests with an empty one
# (its entries are routing's), so that the IPv6 table can be registered.
list(APPEND private_dirs fs)
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek22ipv6_route_sysctl_initEPNS_3netE
  -Wl,--wrap=_ZN5orvek28ipv6_route_sysctl_table_sizeEPNS_3netE)
