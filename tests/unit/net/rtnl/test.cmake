# Routing netlink's private headers are in net/core (with the namespace
# core's); the netlink tests' fixture (user sockets over simulated user
# memory) and the test NIC; a bridge's own database is reached through its
# private header.
list(APPEND private_dirs net/core net/bridge)
list(APPEND extra_libs orvek_test_nic)
# Every routing-netlink message is read back by the protocol analyser.
find_program(ORVEK_TSHARK tshark REQUIRED)
file(GLOB rtnl_test_sources "${dir}/*_test.cpp")
set_source_files_properties(${rtnl_test_sources} PROPERTIES COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
# Module requests are recorded; one loads a test kind.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14request_moduleEPKcz)
# The messages a dump puts can be seen as they are made, with the state of
# bottom halves at that moment.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek11__nlmsg_putEPNS_7sk_buffEjjiii)
# Its record of module requests is the netlink tests' function, under the
# same name: a program of its own.
set(own_program TRUE)
