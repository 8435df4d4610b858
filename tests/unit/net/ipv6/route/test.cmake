# The route entry tests run on test NICs with IPv6 device state of their own
# and a copy of the entry operations as the namespace set-up makes it. The
# ICMPv6 errors the reject routes ask for and the drop reasons are recorded
# (wraps.cpp) before the real calls free the packet; the ND entries the lookup
# scores gateways by come from the tests' own table, and the ND services a
# redirect uses (option parsing, the neighbour update and creation, address
# types) are answered and recorded by the tests (wraps.cpp).
list(APPEND extra_libs orvek_test_nic)
foreach(sym
    _ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE
    _ZN5orvek10icmp6_sendEPNS_7sk_buffEhhjPKNS_8in6_addrEPKNS_14inet6_skb_parmE
    _ZN5orvek12neigh_lookupEPNS_11neigh_tableEPKvPNS_10net_deviceE
    _ZN5orvek14__neigh_createEPNS_11neigh_tableEPKvPNS_10net_deviceEb
    _ZN5orvek19ndisc_parse_optionsEPKNS_10net_deviceEPhiPNS_15nd_option_tableE
    _ZN5orvek12ndisc_updateEPKNS_10net_deviceEPNS_9neighbourEPKhhjhPNS_15nd_option_tableE
    _ZN5orvek16__ipv6_addr_typeEPKNS_8in6_addrE)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
# The redirects are built by scapy at build time.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set(redirect_frames "${CMAKE_CURRENT_BINARY_DIR}/ipv6_redirects.txt")
add_custom_command(OUTPUT "${redirect_frames}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6_route/make_redirects.py" > "${redirect_frames}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6_route/make_redirects.py" VERBATIM)
set_source_files_properties("${dir}/redirect_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_REDIRECT_FRAMES=\"${redirect_frames}\""
  OBJECT_DEPENDS "${redirect_frames}")
set(own_program TRUE)
