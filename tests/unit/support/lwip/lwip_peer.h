/* An lwIP host on a simulated wire: an independent network stack that the
 * network tests put at the other end of a test NIC. Frames the kernel sends
 * go in through lwpeer_input; frames lwIP sends come out through the
 * transmit function given to lwpeer_new, called while lwIP handles an input,
 * a send or a timer. Addresses are texts: dotted quads for IPv4, the usual
 * colon form for IPv6 (a link-local or multicast address is taken on the
 * peer's own interface). One copy of lwIP keeps one set of state (ARP and
 * neighbour tables, connections, timers, counters) for all the peers made
 * with it; lwip_peer_api.h declares the functions of further copies.
 *
 * The records below are shared by every copy. */
#ifndef ORVEK_TEST_LWIP_PEER_H
#define ORVEK_TEST_LWIP_PEER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct lwpeer;
typedef void (*lwpeer_tx_fn)(void *ctx, const void *frame, size_t len);

/* Room for any address text the adapter writes, IPv6 included. */
#define LWPEER_ADDRSTRLEN 46

/* The copy's counters, as lwIP keeps them (all peers of the copy together). */
struct lwpeer_counts {
    unsigned long link_recv, link_drop;
    unsigned long ip_recv, ip_chkerr, ip_lenerr, ip_proterr, ip_drop, ip_fw;
    unsigned long frag_recv, frag_drop;
    unsigned long icmp_recv, icmp_chkerr;
    unsigned long udp_recv, udp_chkerr, udp_drop;
    /* IPv6, its fragments, ICMPv6, neighbour discovery and MLD. */
    unsigned long ip6_recv, ip6_xmit, ip6_chkerr, ip6_lenerr, ip6_proterr, ip6_drop, ip6_fw;
    unsigned long frag6_recv, frag6_xmit, frag6_drop;
    unsigned long icmp6_recv, icmp6_xmit, icmp6_chkerr, icmp6_drop;
    unsigned long nd6_recv, nd6_xmit, nd6_drop;
    unsigned long mld6_recv, mld6_xmit;
    /* TCP: segments in and out, bad checksums, segments dropped; and the
     * connection events: active and passive opens, failed attempts,
     * established connections reset, segments retransmitted, resets sent. */
    unsigned long tcp_recv, tcp_xmit, tcp_chkerr, tcp_drop;
    unsigned long tcp_active_opens, tcp_passive_opens, tcp_attempt_fails, tcp_estab_resets;
    unsigned long tcp_retrans_segs, tcp_out_rsts;
};

/* What a peer's 802.1Q tag check saw (lwpeer_vlan_status): the tag (TCI)
 * of the last frame it took, how many tagged frames of its VID it took and
 * how many tagged frames it ignored (another VID, or the peer on none). */
struct lwpeer_vlan_tags {
    unsigned last_tci;
    unsigned long accepted, ignored;
};

/* The state of an IPv6 address of a peer (lwpeer_ip6_addrs). */
enum lwpeer_ip6_state {
    LWPEER_IP6_TENTATIVE,  /* duplicate detection still running */
    LWPEER_IP6_PREFERRED,
    LWPEER_IP6_DEPRECATED, /* valid, its preferred lifetime over */
    LWPEER_IP6_DUPLICATED, /* another host answered for it: not used */
};
enum lwpeer_ip6_origin {
    LWPEER_IP6_LINK_LOCAL, /* made from the MAC address by lwpeer_ip6_enable */
    LWPEER_IP6_STATIC,     /* given by lwpeer_ip6_add */
    LWPEER_IP6_AUTOCONF,   /* made from a router advertisement's prefix */
};
struct lwpeer_ip6_addr {
    char text[LWPEER_ADDRSTRLEN];
    int state;  /* enum lwpeer_ip6_state */
    int origin; /* enum lwpeer_ip6_origin */
    unsigned long valid_life, pref_life; /* seconds left; 0 for a static address */
};

/* A TCP connection or listener of a peer (lwpeer_tcp_*). */
struct lwpeer_tcp;

/* TCP states, numbered as lwIP numbers them. */
enum lwpeer_tcp_state {
    LWPEER_TCP_CLOSED,
    LWPEER_TCP_LISTEN,
    LWPEER_TCP_SYN_SENT,
    LWPEER_TCP_SYN_RCVD,
    LWPEER_TCP_ESTABLISHED,
    LWPEER_TCP_FIN_WAIT_1,
    LWPEER_TCP_FIN_WAIT_2,
    LWPEER_TCP_CLOSE_WAIT,
    LWPEER_TCP_CLOSING,
    LWPEER_TCP_LAST_ACK,
    LWPEER_TCP_TIME_WAIT,
};
/* How a connection ended, when it did not end by an orderly close. */
enum lwpeer_tcp_error {
    LWPEER_TCP_OK,
    LWPEER_TCP_RESET,   /* the other end reset an established connection */
    LWPEER_TCP_REFUSED, /* the other end reset the connection attempt */
    LWPEER_TCP_TIMEOUT, /* retransmissions, SYN retries or keepalive probes ran out */
    LWPEER_TCP_ABORTED, /* the test aborted it (lwpeer_tcp_abort or lwpeer_tcp_free) */
};
struct lwpeer_tcp_status {
    int state;       /* enum lwpeer_tcp_state: CLOSED once lwIP has let the connection go */
    int error;       /* enum lwpeer_tcp_error */
    int established; /* it reached ESTABLISHED */
    int eof;         /* the other end's FIN arrived */
    unsigned long received; /* bytes that arrived in order, read or not */
    unsigned long unread;   /* of those, the bytes the test has not read */
    unsigned long sent;     /* bytes the test wrote */
    unsigned long acked;    /* of those, the bytes the other end acknowledged */
    unsigned long snd_wnd;  /* the other end's last window, scaled */
    unsigned long rcv_wnd;  /* the window this end offers, scaled */
    unsigned mss;           /* the segment size this end sends */
    int sack;               /* both ends agreed on selective acknowledgements */
    int wnd_scale;          /* both ends agreed on window scaling */
    unsigned snd_scale, rcv_scale;
    int timestamps;         /* both ends agreed on timestamps */
    char local[LWPEER_ADDRSTRLEN], remote[LWPEER_ADDRSTRLEN];
    unsigned local_port, remote_port;
};

#ifdef __cplusplus
}
#endif

#endif

/* The default copy's functions (outside the include guard, which the API
 * header's own include of this file meets). */
#if !defined(LWPEER) && !defined(ORVEK_TEST_LWIP_PEER_DEFAULT)
#define ORVEK_TEST_LWIP_PEER_DEFAULT
#define LWPEER(name) lwpeer_##name
#include "lwip_peer_api.h"
#undef LWPEER
#endif
