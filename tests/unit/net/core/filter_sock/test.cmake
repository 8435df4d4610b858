# The socket and FIB helpers of networking BPF against the real stack:
# TCP and UDP sockets of both families connected over loopback, network
# namespaces with test NICs and routes, and programs through the verifier
# and the interpreter.
list(APPEND private_dirs tests/unit/net/socket tests/unit/net/ipv4/af_inet net/ipv4 net/ipv6 fs)
list(APPEND extra_libs orvek_test_nic)
set(own_program TRUE)
# What a socket builds for the tests' silent peer is dropped (wraps.cpp).
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek21ip_build_and_send_pktEPNS_7sk_buffEPKNS_4sockENS_4be32ES5_PNS_14ip_options_rcuEh)
