# The impaired wire between two lwIP hosts (the two copies, or two hosts of
# one copy), with no kernel on it: TCP over IPv4 and IPv6 under each
# impairment, IPv6 addresses, echo requests and datagrams, the same seed
# giving the same capture, and the analyser's check catching tampered
# captures.
list(APPEND extra_libs orvek_test_wire orvek_lwip_peer orvek_lwip_peer_b)
