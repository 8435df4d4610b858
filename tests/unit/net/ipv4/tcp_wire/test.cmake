# TCP against lwIP on the impaired wire: the kernel's side on an eTSEC
# controller model (a fixture node of the Ethernet controller tests' tree,
# compiled by dtc), lwIP of either copy at the wire's other end, and every
# capture read back by the protocol analyser. TCP's private header is
# net/ipv4's.
list(APPEND private_dirs drivers/net/phy drivers/net/ethernet/freescale net/ipv4)
list(APPEND extra_libs orvek_test_wire orvek_lwip_peer orvek_lwip_peer_b)
orvek_eth_board_dtb(tcp_wire_board)
file(GLOB tcp_wire_sources "${dir}/*.cpp")
set_source_files_properties(${tcp_wire_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TCP_WIRE_BOARD=\"${tcp_wire_board}\""
  OBJECT_DEPENDS "${tcp_wire_board}")
# Its own program: its tick also advances the timekeeper (main.cpp).
set(own_program TRUE)
