# IGMP runs on test NICs with data paths, beside an lwIP host; /proc is read through the
# file-system tests' helpers; allocations can be refused; every message
# IGMP sends is read back by the protocol analyser.
list(APPEND private_dirs net/core net/ipv4 fs)
list(APPEND extra_libs orvek_test_nic orvek_lwip_peer)
include(${CMAKE_CURRENT_LIST_DIR}/../../../lib/fault_inject.cmake)
find_program(ORVEK_TSHARK tshark REQUIRED)
file(GLOB igmp_test_sources "${dir}/*_test.cpp")
set_source_files_properties(${igmp_test_sources} PROPERTIES COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
