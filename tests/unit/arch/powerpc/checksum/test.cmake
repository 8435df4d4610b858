# The IPv6 pseudo-header checksum of the board, built for the host.
include("${CMAKE_CURRENT_LIST_DIR}/../host_board_lib.cmake")
orvek_host_board_lib(orvek_test_ppc_checksum "${CMAKE_SOURCE_DIR}/arch/powerpc/lib/csum_ipv6.cpp")
set(extra_libs orvek_test_ppc_checksum)
