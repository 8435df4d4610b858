# The address code's private header is in net/ipv4, routing netlink's in
# net/core; /proc is read through the file-system tests' mount helpers.
# The tests run on the test NIC and the routing-netlink tests' sockets;
# every message is read back by the protocol analyser.
list(APPEND private_dirs net/core net/ipv4 fs)
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_TSHARK tshark REQUIRED)
file(GLOB devinet_test_sources "${dir}/*_test.cpp")
set_source_files_properties(${devinet_test_sources} PROPERTIES COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
