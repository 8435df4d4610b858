# The "net/ipv6/conf" directories are read and written through a private
# mount of proc; the devices are test NICs and the routing-netlink tests'
# sockets listen for the configuration announcements, every message read
# back by the protocol analyser.
list(APPEND private_dirs net/core net/ipv6 fs)
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_TSHARK tshark REQUIRED)
file(GLOB conf6_test_sources "${dir}/*_test.cpp")
set_source_files_properties(${conf6_test_sources} PROPERTIES COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
# The tests start neighbour discovery's table and register address
# configuration's device notifier themselves.
set(own_program TRUE)
