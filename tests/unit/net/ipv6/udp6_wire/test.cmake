# UDPv6 and ICMPv6 ping sockets against lwIP on the impaired wire: the
# kernel's side on an eTSEC controller model (a fixture node of the Ethernet
# controller tests' tree, compiled by dtc) following address configuration,
# lwIP of the first copy as the host at the wire's other end (or as a router
# with a second interface onto a 1280-byte link, where a host of the second
# copy sits), and every capture of both wires read back by the protocol
# analyser. The wire fixture is the TCP wire tests' (net/ipv4/tcp_wire).
list(APPEND private_dirs drivers/net/phy drivers/net/ethernet/freescale net/ipv4)
list(APPEND extra_libs orvek_test_wire orvek_lwip_peer orvek_lwip_peer_b)
orvek_eth_board_dtb(udp6_wire_board)
# The options test reads its captures through the protocol analyser.
find_program(ORVEK_TSHARK tshark REQUIRED)
file(GLOB udp6_wire_sources "${dir}/*.cpp")
set_source_files_properties(${udp6_wire_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TCP_WIRE_BOARD=\"${udp6_wire_board}\";ORVEK_TCP_WIRE_V6=1;ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${udp6_wire_board}")
# Its own program: its tick also advances the timekeeper (main.cpp).
set(own_program TRUE)
