# The segments the send loop hands to transmission are recorded instead of
# sent (wraps.cpp), so the loop's decisions are seen without the IP layer.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek18__tcp_transmit_skbEPNS_4sockEPNS_7sk_buffEiNS_5gfp_tEj)
