# The action tests: routing-netlink sockets (the routing tests' fixture,
# every message read back by the protocol analyser) and the scheduler's
# private headers.
list(APPEND private_dirs net/sched net/core)
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_TSHARK tshark REQUIRED)
file(GLOB act_test_sources "${dir}/*_test.cpp")
set_source_files_properties(${act_test_sources} PROPERTIES COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
# Module requests are recorded; one registers a late kind.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14request_moduleEPKcz)
set(own_program TRUE)
