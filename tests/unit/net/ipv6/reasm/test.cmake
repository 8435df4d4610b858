# Fragments are built by scapy at build time and by an lwIP peer; the ICMPv6
# errors the layer asks for are recorded instead of sent (wraps.cpp). A
# second interface is a test NIC.
list(APPEND extra_libs orvek_test_nic orvek_lwip_peer)
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(reasm6_frames "${CMAKE_CURRENT_BINARY_DIR}/reasm6_frames.txt")
add_custom_command(OUTPUT "${reasm6_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6/make_reasm6_frames.py" > "${reasm6_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6/make_reasm6_frames.py" VERBATIM)
file(GLOB reasm6_test_sources "${dir}/*.cpp")
set_source_files_properties(${reasm6_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_REASM6_FRAMES=\"${reasm6_frames}\""
  OBJECT_DEPENDS "${reasm6_frames}")
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek10icmp6_sendEPNS_7sk_buffEhhjPKNS_8in6_addrEPKNS_14inet6_skb_parmE
  -Wl,--wrap=_ZN5orvek24icmpv6_param_prob_reasonEPNS_7sk_buffEhiNS_15skb_drop_reasonE)
