# The segments the send loop hands to transmission are recorded instead of
# sent (wraps.cpp), so the loop's decisions are seen without the IP layer.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek18__tcp_transmit_skbEPNS_4sockEPNS_7sk_buffEiNS_5gfp_tEj)
# The retransmission tree's ordered insert (the receive side's) is the
# tests' own, so that these tests need only the transmit side.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek17tcp_rbtree_insertEPNS_7rb_rootEPNS_7sk_buffE)
# Segments are read back by the protocol analyser.
find_program(ORVEK_TSHARK tshark REQUIRED)
set_source_files_properties("${dir}/options_test.cpp" PROPERTIES COMPILE_DEFINITIONS "ORVEK_TSHARK=\"${ORVEK_TSHARK}\"")
# The end of a connection the timers give up on (the receive side's) is
# recorded: its error, and the socket closed.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek19tcp_done_with_errorEPNS_4sockEi)
# The keepalive timer's arming (the connection layer's) is recorded.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek30inet_csk_reset_keepalive_timerEPNS_4sockEm)
