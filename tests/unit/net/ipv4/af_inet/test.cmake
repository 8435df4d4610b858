# The AF_INET tests reuse the socket tests' base (simulated user memory and
# the calls made straight on their handlers); the address and connect
# records are private to net/ipv4. Allocation failures for the creation
# tests, and the module requests of socket creation recorded.
list(APPEND private_dirs tests/unit/net/socket net/core fs)
include(${CMAKE_CURRENT_LIST_DIR}/../../../lib/fault_inject.cmake)
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14request_moduleEPKcz)
# Sockets bound to a second device route through a test NIC.
list(APPEND extra_libs orvek_test_nic)
# Segments are read back by the protocol analyser.
find_program(ORVEK_TSHARK tshark REQUIRED)
set_source_files_properties("${dir}/offload_test.cpp" PROPERTIES COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
