# The connection-socket routing and reply tests drive the IPv6 hooks with
# routes of their own: the route lookup, the transmit-option step, the IPv6
# transmit and the address classification are answered (and the first
# three recorded) by the tests (wraps.cpp), so that each hook's flow, cache
# and error rules can be checked alone. Received segments are built by
# scapy at build time; the replies are read back by the protocol analyser
# with its checksum checks on.
list(APPEND private_dirs net/ipv6 net/ipv4)
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
set(tcp6_route_frames "${CMAKE_CURRENT_BINARY_DIR}/tcp6_route_frames.txt")
add_custom_command(OUTPUT "${tcp6_route_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/tcp6/make_frames.py" > "${tcp6_route_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/tcp6/make_frames.py" VERBATIM)
file(GLOB tcp6_route_test_sources "${dir}/*.cpp")
set_source_files_properties(${tcp6_route_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\";ORVEK_TCP6_FRAMES=\"${tcp6_route_frames}\""
  OBJECT_DEPENDS "${tcp6_route_frames}")
foreach(sym
    _ZN5orvek16__ipv6_addr_typeEPKNS_8in6_addrE
    _ZN5orvek14fl6_update_dstEPNS_6flowi6EPKNS_14ipv6_txoptionsEPNS_8in6_addrE
    _ZN5orvek19ip6_dst_lookup_flowEPNS_3netEPKNS_4sockEPNS_6flowi6EPKNS_8in6_addrE
    _ZN5orvek8ip6_xmitEPKNS_4sockEPNS_7sk_buffEPNS_6flowi6EjPNS_14ipv6_txoptionsEij)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
