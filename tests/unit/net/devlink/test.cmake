# The requests go over a real generic-netlink socket: the netlink tests'
# fixture; the devlink sources' private header is shared with the tests.
list(APPEND private_dirs net/netlink net/devlink net/core)
list(APPEND extra_libs orvek_test_nic)
# The tap capture of the family's traffic is read back by the protocol
# analyser.
find_program(ORVEK_TSHARK tshark REQUIRED)
set_source_files_properties("${dir}/tap_test.cpp" PROPERTIES COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
