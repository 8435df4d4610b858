# The TCP scenarios against lwIP on the impaired wire (net/ipv4/tcp_wire)
# over IPv6: the same tests, built with ORVEK_TCP_WIRE_V6, of the
# handshake under each impairment, the byte streams both ways, the closes,
# resets to closed ports, SACK recovery, window probes, keepalive and the
# MTU black hole, every capture read back by the protocol analyser. Those
# whose segments the test builds as IPv4 packets stay with the IPv4 program.
list(APPEND private_dirs drivers/net/phy drivers/net/ethernet/freescale net/ipv4)
list(APPEND extra_libs orvek_test_wire orvek_lwip_peer orvek_lwip_peer_b)
orvek_eth_board_dtb(tcp6_wire_board)
file(GLOB tcp6_wire_sources "${dir}/*.cpp")
set_source_files_properties(${tcp6_wire_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TCP_WIRE_BOARD=\"${tcp6_wire_board}\";ORVEK_TCP_WIRE_V6=1"
  OBJECT_DEPENDS "${tcp6_wire_board}")
# Its own program: its tick also advances the timekeeper (main.cpp).
set(own_program TRUE)
