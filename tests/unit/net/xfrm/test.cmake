# The flow-key and selector tests read packets scapy built, with the keys
# and verdicts an independent model of the flow rules gives for them.
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(xfrm_flows "${CMAKE_CURRENT_BINARY_DIR}/xfrm_flows.txt")
add_custom_command(OUTPUT "${xfrm_flows}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/xfrm/make_flows.py" > "${xfrm_flows}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/xfrm/make_flows.py" VERBATIM)
set_source_files_properties("${dir}/flow_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_XFRM_FLOWS=\"${xfrm_flows}\""
  OBJECT_DEPENDS "${xfrm_flows}")
# The settings are read through /proc with the file-system tests' mount
# helpers.
list(APPEND private_dirs fs)
# The data-path tests read the frames they send with the protocol analyser,
# and exchange ESP packets with scapy's implementation.
find_program(ORVEK_TSHARK tshark REQUIRED)
set_source_files_properties("${dir}/io_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\";ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\";ORVEK_ESP_ORACLE=\"${CMAKE_SOURCE_DIR}/tests/fixtures/xfrm/esp_oracle.py\"")
# The ICMP and ICMPv6 errors the data path asks for are recorded, not sent.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek11__icmp_sendEPNS_7sk_buffEiiNS_4be32EPKNS_7ip_optsE
  -Wl,--wrap=_ZN5orvek10icmp6_sendEPNS_7sk_buffEhhjPKNS_8in6_addrEPKNS_14inet6_skb_parmE)
# The AES-GCM wire tests send and receive through a test NIC, and hand the
# frames to scapy's AES-GCM ESP.
list(APPEND extra_libs orvek_test_nic)
set_source_files_properties("${dir}/gcm_wire_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\";ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\";ORVEK_GCM_ORACLE=\"${CMAKE_SOURCE_DIR}/tests/fixtures/xfrm/esp_gcm_oracle.py\"")
set_source_files_properties("${dir}/io6_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\";ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\";ORVEK_ESP6_ORACLE=\"${CMAKE_SOURCE_DIR}/tests/fixtures/xfrm/esp6_oracle.py\"")
