# Netpoll sends through the test NIC's data path to an lwIP host; the packet-buffer
# allocator can be refused; the protocol analyser reads the wire.
list(APPEND extra_libs orvek_test_nic)
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek11__alloc_skbEjNS_5gfp_tEii)
find_program(ORVEK_TSHARK tshark REQUIRED)
set_property(SOURCE "${dir}/netpoll_test.cpp" APPEND PROPERTY
  COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
list(APPEND extra_libs orvek_lwip_peer)
