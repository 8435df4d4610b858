# The qdisc and class requests over routing-netlink sockets (the routing
# tests' fixture); every message is read back by the protocol analyser.
list(APPEND private_dirs net/sched net/core)
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_TSHARK tshark REQUIRED)
file(GLOB sched_nl_sources "${dir}/*_test.cpp")
set_source_files_properties(${sched_nl_sources} PROPERTIES COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
# Module requests are recorded; one loads a test kind.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14request_moduleEPKcz)
set(own_program TRUE)
