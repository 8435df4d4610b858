// Bare TCP socks for the tests of TCP's engine: made by the record's
// constructor as socket() makes them (the namespace's default congestion
// control, Reno while none is set), with no file and no connection.
#pragma once

#include <orvek/inet_connection_sock.h>
#include <orvek/net_namespace.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace tcp_bare {

inline orvek::sock* new_sock()
{
    using namespace orvek;
    struct sock* sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &tcp_prot, 1);
    if (!sk)
        return nullptr;
    sock_init_data(nullptr, sk);
    tcp_init_sock(sk);
    inet_csk(sk)->af_ops = &ipv4_specific;
    return sk;
}

// Stops the timers, empties the queues, drops the congestion control and
// the upper-layer protocol, and frees the sock.
inline void free_sock(orvek::sock* sk)
{
    using namespace orvek;
    tcp_clear_xmit_timers(sk);
    tcp_write_queue_purge(sk);
    tcp_cleanup_congestion_control(sk);
    tcp_cleanup_ulp(sk);
    sk->sk_state = TCP_CLOSE;
    sk_free(sk);
}

}  // namespace tcp_bare
