# Received packets are built by scapy at build time; packets the layer
# sends are read back by the protocol analyser, and ICMP is exchanged with
# an lwIP peer. The tests run on test NICs
# with static neighbour entries. Input route lookups and the packet drop
# call are the tests' own (the drop call records the reason, then frees).
list(APPEND extra_libs orvek_test_nic orvek_lwip_peer)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
set(ipv4_frames "${CMAKE_CURRENT_BINARY_DIR}/ipv4_frames.txt")
add_custom_command(OUTPUT "${ipv4_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv4/make_frames.py" > "${ipv4_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv4/make_frames.py" VERBATIM)
file(GLOB ipv4_test_sources "${dir}/*.cpp")
set_source_files_properties(${ipv4_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_IPV4_FRAMES=\"${ipv4_frames}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${ipv4_frames}")
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek20ip_route_input_norefEPNS_7sk_buffENS_4be32ES2_hPNS_10net_deviceE
  -Wl,--wrap=_ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE
  -Wl,--wrap=_ZN5orvek17raw_local_deliverEPNS_7sk_buffEi
  -Wl,--wrap=_ZN5orvek17ip_route_use_hintEPNS_7sk_buffENS_4be32ES2_hPNS_10net_deviceEPKS0_
  -Wl,--wrap=_ZN5orvek7raw_rcvEPNS_4sockEPNS_7sk_buffE
  -Wl,--wrap=_ZN5orvek19ip_rt_send_redirectEPNS_7sk_buffE)
