# The tests of TCP's socket calls build on the AF_INET tests' base
# (simulated user memory, the socket calls made straight on their handlers,
# a loopback that is up); TCP's private header is net/ipv4's. They record
# what the calls ask of the transmit engine, the timers and the connection
# tables instead of running it (wraps.cpp), so they stand apart from the
# tests of those areas.
list(APPEND private_dirs tests/unit/net/socket tests/unit/net/ipv4/af_inet net/core fs)
list(APPEND extra_libs orvek_test_nic)
foreach(fn
    _ZN5orvek12tcp_send_ackEPNS_4sockE
    _ZN5orvek12tcp_send_finEPNS_4sockE
    _ZN5orvek21tcp_send_active_resetEPNS_4sockENS_5gfp_tE
    _ZN5orvek21tcp_send_window_probeEPNS_4sockE
    _ZN5orvek25__tcp_push_pending_framesEPNS_4sockEji
    _ZN5orvek12tcp_push_oneEPNS_4sockEj
    _ZN5orvek13tcp_time_waitEPNS_4sockEii
    _ZN5orvek30inet_csk_reset_keepalive_timerEPNS_4sockEm
    _ZN5orvek13inet_put_portEPNS_4sockE
    _ZN5orvek20inet_csk_listen_stopEPNS_4sockE
    _ZN5orvek19tcp_done_with_errorEPNS_4sockEi
    _ZN5orvek15tcp_chrono_stopEPNS_4sockENS_10tcp_chronoE
    _ZN5orvek16tcp_chrono_startEPNS_4sockENS_10tcp_chronoE
    _ZN5orvek16tcp_cwnd_restartEPNS_4sockEi)
  list(APPEND extra_libs "-Wl,--wrap=${fn}")
endforeach()
# Its record of the transmit engine's calls (tcptest::engine and the suite's
# set-up) has the names the receive tests' own has: a program of its own.
set(own_program TRUE)
