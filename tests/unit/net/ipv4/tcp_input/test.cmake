# The tests of TCP's receive side drive its functions on sockets of the
# socket-call tests' fixture (tests/unit/net/ipv4/tcp_calls), with what the
# transmit engine is asked recorded instead of run (engine.cpp): the ACKs,
# the delayed ACK, TIME_WAIT and the pushes; a congestion-state change only
# sets the state. The end of a connection after
# a reset is input's own and runs for real.
list(APPEND private_dirs tests/unit/net/socket tests/unit/net/ipv4/af_inet tests/unit/net/ipv4/tcp_calls net/core fs)
list(APPEND extra_libs orvek_test_nic)
foreach(fn
    _ZN5orvek12tcp_send_ackEPNS_4sockE
    _ZN5orvek20tcp_send_delayed_ackEPNS_4sockE
    _ZN5orvek12tcp_send_finEPNS_4sockE
    _ZN5orvek21tcp_send_active_resetEPNS_4sockENS_5gfp_tE
    _ZN5orvek21tcp_send_window_probeEPNS_4sockE
    _ZN5orvek25__tcp_push_pending_framesEPNS_4sockEji
    _ZN5orvek12tcp_push_oneEPNS_4sockEj
    _ZN5orvek13tcp_time_waitEPNS_4sockEii
    _ZN5orvek30inet_csk_reset_keepalive_timerEPNS_4sockEm
    _ZN5orvek13inet_put_portEPNS_4sockE
    _ZN5orvek20inet_csk_listen_stopEPNS_4sockE
    _ZN5orvek15tcp_chrono_stopEPNS_4sockENS_10tcp_chronoE
    _ZN5orvek16tcp_chrono_startEPNS_4sockENS_10tcp_chronoE
    _ZN5orvek16tcp_cwnd_restartEPNS_4sockEi
    _ZN5orvek16tcp_set_ca_stateEPNS_4sockEh
    _ZN5orvek22tcp_fastopen_cache_setEPNS_4sockEtPNS_19tcp_fastopen_cookieEbt)
  list(APPEND extra_libs "-Wl,--wrap=${fn}")
endforeach()
# Option strings built by scapy at build time; the protocol analyser reads
# the same headers for the option tests.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
find_program(ORVEK_TSHARK tshark REQUIRED)
set(tcp_option_packets "${CMAKE_CURRENT_BINARY_DIR}/tcp_option_packets.txt")
add_custom_command(OUTPUT "${tcp_option_packets}"
  COMMAND "${ORVEK_PYTHON3}" "${CMAKE_SOURCE_DIR}/tests/fixtures/tcp_options/make_options.py" > "${tcp_option_packets}"
  DEPENDS "${CMAKE_SOURCE_DIR}/tests/fixtures/tcp_options/make_options.py" VERBATIM)
set_source_files_properties("${dir}/options_peer_test.cpp" PROPERTIES
  COMPILE_DEFINITIONS "ORVEK_TCP_OPTION_PACKETS=\"${tcp_option_packets}\";ORVEK_TSHARK=\"${ORVEK_TSHARK}\""
  OBJECT_DEPENDS "${tcp_option_packets}")
