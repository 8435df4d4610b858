# Received packets are built by scapy at build time and fed to the receive
# entries on test NICs with their own IPv6 device state; packets the layer
# sends are taken at the neighbour hand-off and read back by the protocol
# analyser. The services around the layer that are answered by the tests
# (input routes, multicast membership, raw sockets, hop-by-hop parsing,
# ICMPv6 errors, the neighbour entries, fragmentation, loop-back and the
# socket's error queue, output route lookups, source selection and the
# socket's route store, redirects, proxy entries and raw delivery) are
# wrapped (wraps.cpp; the lookup and forwarding ones in their tests); the
# drop call records its reason, then frees.
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
set(ipv6_frames "${CMAKE_CURRENT_BINARY_DIR}/ipv6_frames.txt")
add_custom_command(OUTPUT "${ipv6_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6/make_frames.py" > "${ipv6_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6/make_frames.py" VERBATIM)
file(GLOB ipv6_test_sources "${dir}/*.cpp")
set_source_files_properties(${ipv6_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_IPV6_FRAMES=\"${ipv6_frames}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${ipv6_frames}")
foreach(sym
    _ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE
    _ZN5orvek15ip6_route_inputEPNS_7sk_buffE
    _ZN5orvek18raw6_local_deliverEPNS_7sk_buffEi
    _ZN5orvek19ipv6_chk_mcast_addrEPNS_10net_deviceEPKNS_8in6_addrES4_
    _ZN5orvek10icmp6_sendEPNS_7sk_buffEhhjPKNS_8in6_addrEPKNS_14inet6_skb_parmE
    _ZN5orvek18ipv6_parse_hopoptsEPNS_7sk_buffE
    _ZN5orvek14__neigh_createEPNS_11neigh_tableEPKvPNS_10net_deviceEb
    _ZN5orvek16ipv6_local_errorEPNS_4sockEiPNS_6flowi6Ej
    _ZN5orvek12ip6_fragmentEPNS_3netEPNS_4sockEPNS_7sk_buffEPFiS1_S3_S5_E
    _ZN5orvek17dev_loopback_xmitEPNS_3netEPNS_4sockEPNS_7sk_buffE
    _ZN5orvek22ip6_route_output_flagsEPNS_3netEPKNS_4sockEPNS_6flowi6Ei
    _ZN5orvek18ipv6_dev_get_saddrEPNS_3netEPKNS_10net_deviceEPKNS_8in6_addrEjPS5_
    _ZN5orvek21ip6_sk_dst_store_flowEPNS_4sockEPNS_9dst_entryEPKNS_6flowi6E
    _ZN5orvek19ndisc_send_redirectEPNS_7sk_buffEPKNS_8in6_addrE
    _ZN5orvek13pneigh_lookupEPNS_11neigh_tableEPNS_3netEPKvPNS_10net_deviceEi
    _ZN5orvek9rawv6_rcvEPNS_4sockEPNS_7sk_buffE)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
