# Raw IPv6 sockets over the socket tests' base (simulated user memory and
# the system calls); received packets are built by scapy at build time and
# offered to the raw delivery entry; what the sockets send leaves through a
# test route (wraps.cpp) and is read back by the protocol analyser. The
# host's addresses are the tests' (2001:db8::1 and fe80::1); drops are
# recorded with their reasons.
list(APPEND private_dirs tests/unit/net/socket net/core fs net/ipv6)
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
set(raw6_packets "${CMAKE_CURRENT_BINARY_DIR}/raw6_packets.txt")
add_custom_command(OUTPUT "${raw6_packets}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/raw6/make_packets.py" > "${raw6_packets}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/raw6/make_packets.py" VERBATIM)
file(GLOB raw6_test_sources "${dir}/*.cpp")
set_source_files_properties(${raw6_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_RAW6_PACKETS=\"${raw6_packets}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${raw6_packets}")
foreach(sym
    _ZN5orvek19ip6_dst_lookup_flowEPNS_3netEPKNS_4sockEPNS_6flowi6EPKNS_8in6_addrE
    _ZN5orvek13ipv6_chk_addrEPNS_3netEPKNS_8in6_addrEPKNS_10net_deviceEi
    _ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
