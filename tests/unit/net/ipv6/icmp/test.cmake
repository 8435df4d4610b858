# Received messages and offending packets are built by scapy at build time
# and handed to the ICMPv6 entries on a test NIC with IPv6 device state;
# every message sent is taken at the route's output and read back by the protocol
# analyser. Around the layer the tests answer themselves (wraps.cpp): the
# output route (one test route whose prefix length, flags and device the
# tests set), the host's addresses and anycast sources, source selection,
# raw-socket errors, ND and MLD receive, the random byte the namespace
# bucket draws its cost from (the tests may fix it), and the drop call, which records
# its reason and then frees.
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
set(icmp6_frames "${CMAKE_CURRENT_BINARY_DIR}/icmp6_frames.txt")
add_custom_command(OUTPUT "${icmp6_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6/make_icmp6_frames.py" > "${icmp6_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6/make_icmp6_frames.py" VERBATIM)
file(GLOB icmp6_test_sources "${dir}/*.cpp")
set_source_files_properties(${icmp6_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_ICMP6_FRAMES=\"${icmp6_frames}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${icmp6_frames}")
foreach(sym
    _ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE
    _ZN5orvek14ip6_dst_lookupEPNS_3netEPNS_4sockEPPNS_9dst_entryEPNS_6flowi6E
    _ZN5orvek22ip6_route_output_flagsEPNS_3netEPKNS_4sockEPNS_6flowi6Ei
    _ZN5orvek13ipv6_chk_addrEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEi
    _ZN5orvek23ipv6_chk_acast_addr_srcEPNS_3netEPNS_10net_deviceEPKNS_8in6_addrE
    _ZN5orvek18ipv6_dev_get_saddrEPNS_3netEPKNS_10net_deviceEPKNS_8in6_addrEjPS5_
    _ZN5orvek15raw6_icmp_errorEPNS_7sk_buffEihhiNS_4be32E
    _ZN5orvek9ndisc_rcvEPNS_7sk_buffE
    _ZN5orvek17igmp6_event_queryEPNS_7sk_buffE
    _ZN5orvek18igmp6_event_reportEPNS_7sk_buffE
    _ZN5orvek15ip6_update_pmtuEPNS_7sk_buffEPNS_3netENS_4be32Eijj
    _ZN5orvek13get_random_u8Ev)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
