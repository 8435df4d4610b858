# The datagram builder's output is caught where it would leave for local
# output and cut by the fragmenter; the fragments are reassembled by scapy
# and read by the protocol analyser.
# The calls into local output, the datagram error queue and ICMPv6, and the
# random identification source, are the tests' own.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
file(GLOB frag6_test_sources "${dir}/*.cpp")
set_source_files_properties(${frag6_test_sources} PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\";ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\";ORVEK_DEFRAG6=\"${CMAKE_SOURCE_DIR}/tests/fixtures/ipv6/defrag6.py\"")
list(APPEND extra_libs
  -Wl,--wrap=_ZN5orvek13ip6_local_outEPNS_3netEPNS_4sockEPNS_7sk_buffE
  -Wl,--wrap=_ZN5orvek16ipv6_local_errorEPNS_4sockEiPNS_6flowi6Ej
  -Wl,--wrap=_ZN5orvek17ipv6_local_rxpmtuEPNS_4sockEPNS_6flowi6Ej
  -Wl,--wrap=_ZN5orvek10icmp6_sendEPNS_7sk_buffEhhjPKNS_8in6_addrEPKNS_14inet6_skb_parmE
  -Wl,--wrap=_ZN5orvek14get_random_u32Ev)
