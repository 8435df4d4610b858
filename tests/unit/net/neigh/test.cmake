# The engine's private header is in net/core; the entries run on the test
# NIC. Module requests are recorded.
list(APPEND private_dirs net/core)
list(APPEND extra_libs orvek_test_nic)
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14request_moduleEPKcz)
# The message tests run on the routing-netlink tests' sockets; every
# message is read back by the protocol analyser.
find_program(ORVEK_TSHARK tshark REQUIRED)
set_source_files_properties("${dir}/neigh_msg_test.cpp" "${dir}/fib_rules_test.cpp" PROPERTIES COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
