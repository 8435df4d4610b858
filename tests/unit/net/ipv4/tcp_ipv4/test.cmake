# The tests of TCP over IPv4 (receive, replies, ICMP errors, the TIME_WAIT
# take-over test and the per-namespace state) build on the AF_INET tests'
# base; TCP's private header is net/ipv4's. Received segments are built by
# scapy at build time, or by the segment oracle while a test runs when they
# carry the sequence numbers of a live connection; drops are recorded with their reasons, and every
# datagram handed to the IPv4 layer's local output is copied and kept from
# the wire.
list(APPEND private_dirs tests/unit/net/socket tests/unit/net/ipv4/af_inet net/core fs net/ipv4)
list(APPEND extra_libs orvek_test_nic)
find_program(ORVEK_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set(tcp_ipv4_segments "${CMAKE_CURRENT_BINARY_DIR}/tcp_ipv4_segments.txt")
add_custom_command(OUTPUT "${tcp_ipv4_segments}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/tcp_ipv4/make_segments.py" > "${tcp_ipv4_segments}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/tcp_ipv4/make_segments.py" VERBATIM)
file(GLOB tcp_ipv4_test_sources "${dir}/*.cpp")
set_source_files_properties(${tcp_ipv4_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TCP_SEGMENTS=\"${tcp_ipv4_segments}\";ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\";ORVEK_COOKIE_REF=\"${CMAKE_SOURCE_DIR}/tests/fixtures/tcp_ipv4/cookie_reference.py\";ORVEK_SEGMENT_ORACLE=\"${CMAKE_SOURCE_DIR}/tests/fixtures/tcp_ipv4/segment_oracle.py\""
  OBJECT_DEPENDS "${tcp_ipv4_segments}")
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE
  -Wl,--wrap=_ZN5orvek12ip_local_outEPNS_3netEPNS_4sockEPNS_7sk_buffE)
# The port-search tests script the random draws of bind's and connect's
# searches.
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek22__get_random_u32_belowEj
  -Wl,--wrap=_ZN5orvek13get_random_u8Ev)
# The cookie tests read the SYN-cookie keys as the random generator handed
# them out (every 32-byte draw is kept).
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek16get_random_bytesEPvj)
