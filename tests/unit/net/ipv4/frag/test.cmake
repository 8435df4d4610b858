# Fragments are built by scapy at build time and by an lwIP peer. The
# input route lookup of expiring queues is replaced by the tests' own;
# inet peer releases are counted, and the ICMP errors asked for are recorded.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(ipfrag_frames "${CMAKE_CURRENT_BINARY_DIR}/ipfrag_frames.txt")
add_custom_command(OUTPUT "${ipfrag_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/ipfrag/make_frags.py" > "${ipfrag_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/ipfrag/make_frags.py" VERBATIM)
file(GLOB ipfrag_test_sources "${dir}/*.cpp")
set_source_files_properties(${ipfrag_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_IPFRAG_FRAMES=\"${ipfrag_frames}\""
  OBJECT_DEPENDS "${ipfrag_frames}")
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek11__icmp_sendEPNS_7sk_buffEiiNS_4be32EPKNS_7ip_optsE
  -Wl,--wrap=_ZN5orvek20ip_route_input_norefEPNS_7sk_buffENS_4be32ES2_hPNS_10net_deviceE
  -Wl,--wrap=_ZN5orvek12inet_putpeerEPNS_9inet_peerE)
list(APPEND extra_libs orvek_lwip_peer)
