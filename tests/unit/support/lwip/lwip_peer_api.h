/* The lwIP peer adapter's functions, declared with the names of one copy of
 * the library: LWPEER(name) gives the name under which that copy exports
 * the function `name`. lwip_peer.h declares the default copy (lwpeer_new,
 * lwpeer_input, ...); a program that links a second copy, built by
 * orvek_lwip_library with a RENAME prefix (see cmake/deps.cmake), declares
 * it by defining LWPEER before including this file again:
 *
 *     #define LWPEER(name) lwpeer_b_##name
 *     #include "lwip_peer_api.h"
 *     #undef LWPEER
 *
 * Each copy is a whole lwIP with its own state (interfaces, ARP table,
 * clock, counters), so two copies are two independent hosts. This file has
 * no include guard on purpose: it is included once per copy. */
#include "lwip_peer.h"

#ifndef LWPEER
#error "define LWPEER(name) before including lwip_peer_api.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An interface of the lwIP host with the given MAC address, IPv4 address,
 * netmask and gateway (NULL: none) and MTU. NULL on bad arguments. IPv6
 * stays off on it (nothing of IPv6 is sent) until lwpeer_ip6_enable. */
struct lwpeer *LWPEER(new)(const unsigned char mac[6], const char *addr, const char *netmask,
                          const char *gateway, unsigned mtu, lwpeer_tx_fn tx, void *ctx);
/* Removes the interface; its connections and listeners are aborted and
 * their handles freed with it. */
void LWPEER(free)(struct lwpeer *peer);

/* One Ethernet frame from the wire; lwIP drops what it rejects (the
 * counters tell). 0, or -1 when the frame could not be handed over. */
int LWPEER(input)(struct lwpeer *peer, const void *frame, size_t len);

/* Puts the peer on VLAN vid (0-4094; -1: none): every frame it sends
 * carries an 802.1Q tag with that VID and priority code point pcp (0-7), and
 * of tagged frames it takes only those of that VID (untagged ones still
 * reach it). 0, or -1 on bad arguments. */
int LWPEER(vlan)(struct lwpeer *peer, int vid, unsigned pcp);
/* What its tag check saw. 0, or -1. */
int LWPEER(vlan_status)(struct lwpeer *peer, struct lwpeer_vlan_tags *out);

/* The peer joins a multicast group: it reports the membership at once and
 * answers queries for it (IGMP version 2) as its timers run. */
int LWPEER(igmp_join)(struct lwpeer *peer, const char *group);

/* A static ARP entry. */
int LWPEER(arp_add)(const char *addr, const unsigned char mac[6]);

/* ---- IPv6 ------------------------------------------------------------- */

/* Turns IPv6 on for the peer: its link-local address, made from the MAC
 * address, starts duplicate detection (preferred about two seconds of the
 * copy's clock later), it joins the solicited-node groups of its addresses
 * (MLD) and solicits routers. With autoconfig, a router advertisement's
 * prefix gives it an address of that prefix. 0, or -1. */
int LWPEER(ip6_enable)(struct lwpeer *peer, int autoconfig);
/* A static address (its /64 on the link), tentative until duplicate
 * detection ends. Its slot (1 or more), or -1 when it is no IPv6 unicast
 * address or no slot is free. */
int LWPEER(ip6_add)(struct lwpeer *peer, const char *addr);
/* The peer's IPv6 addresses, link-local first: how many it has; at most
 * max are written to out. */
int LWPEER(ip6_addrs)(struct lwpeer *peer, struct lwpeer_ip6_addr *out, unsigned max);
/* The peer joins an IPv6 multicast group (MLD version 1 reports). */
int LWPEER(mld_join)(struct lwpeer *peer, const char *group);
/* One IPv6 datagram of the given protocol from the peer's link-local
 * address to dst with the given hop limit, its payload as given; for ICMPv6
 * (58) and UDP (17) the checksum is filled in. A host that plays a router
 * sends its advertisements with it. 0, or -1 (bad arguments, no link-local
 * address yet). */
int LWPEER(ip6_send)(struct lwpeer *peer, const char *dst, unsigned proto, unsigned hop_limit, const void *data,
                    size_t len);

/* ---- Datagrams -------------------------------------------------------- */

/* Datagrams to the peer's UDP port, over IPv4 or IPv6, are kept in arrival
 * order for lwpeer_udp_recv and lwpeer_udp_recvfrom. */
int LWPEER(udp_open)(struct lwpeer *peer, unsigned port);
/* The oldest kept datagram: its length (at most cap bytes copied), or -1
 * when none is kept. src receives the sender's IPv4 address text (16
 * bytes); for an IPv6 sender it is left empty (lwpeer_udp_recvfrom gives
 * it). */
long LWPEER(udp_recv)(struct lwpeer *peer, void *buf, size_t cap, char src[16], unsigned *sport,
                     unsigned *dport);
/* The same, with the sender's address of either family. */
long LWPEER(udp_recvfrom)(struct lwpeer *peer, void *buf, size_t cap, char src[LWPEER_ADDRSTRLEN],
                         unsigned *sport, unsigned *dport);
/* A datagram from the peer's port sport to dst (either family). */
int LWPEER(udp_send)(struct lwpeer *peer, unsigned sport, const char *dst, unsigned dport,
                    const void *data, size_t len);

/* One IPv4 datagram of the given protocol from the peer's address to dst,
 * its payload (with any checksum it needs) as given. */
int LWPEER(ip_send)(struct lwpeer *peer, const char *dst, unsigned proto, const void *data, size_t len);

/* An echo request (ICMP or ICMPv6, by dst's family) with len bytes of
 * payload. Replies to the peer's requests are kept in arrival order. 0, or
 * -1 (no route or source address). */
int LWPEER(ping)(struct lwpeer *peer, const char *dst, unsigned id, unsigned seq, size_t len);
/* The oldest kept echo reply: its payload length, or -1 when none is kept.
 * src (may be NULL) receives the replier's address; ok (may be NULL) is
 * set when the payload is the request's. */
long LWPEER(ping_recv)(struct lwpeer *peer, char src[LWPEER_ADDRSTRLEN], unsigned *id, unsigned *seq, int *ok);

/* One frame of the given type and payload to dst, built by lwIP's
 * Ethernet output and handed to the transmit function. */
int LWPEER(eth_send)(struct lwpeer *peer, const unsigned char dst[6], unsigned type, const void *payload,
                    size_t len);

/* ---- TCP --------------------------------------------------------------- */

/* Every handle below belongs to its peer: it stays valid until
 * lwpeer_tcp_free or lwpeer_free, whatever happens to the connection, so
 * its state can be read after the connection is gone. Calls on a handle of
 * a connection lwIP has let go fail (-1) except lwpeer_tcp_read (what
 * arrived stays readable), lwpeer_tcp_info and lwpeer_tcp_free. */

/* A listener on the port, for IPv4 and IPv6 on the peer's interface; at
 * most backlog connections wait in the handshake or for lwpeer_tcp_accept.
 * NULL when the port cannot be listened on. */
struct lwpeer_tcp *LWPEER(tcp_listen)(struct lwpeer *peer, unsigned port, unsigned backlog);
/* The oldest established connection of the listener that no accept has
 * taken yet, or NULL. */
struct lwpeer_tcp *LWPEER(tcp_accept)(struct lwpeer_tcp *listener);
/* Opens a connection from the local port lport (0: lwIP picks one) to dst
 * (either family): the SYN leaves at once. NULL on bad arguments or when
 * the local port is taken; a refusal or time-out shows in the handle's
 * state later. */
struct lwpeer_tcp *LWPEER(tcp_connect)(struct lwpeer *peer, unsigned lport, const char *dst, unsigned dport);
/* Queues data for sending and sends what the windows allow: the bytes
 * taken (fewer than len, or 0, when the send buffer is full or the
 * handshake has not ended), or -1 when the connection cannot send. */
long LWPEER(tcp_write)(struct lwpeer_tcp *c, const void *data, size_t len);
/* Takes up to cap bytes of what arrived, in order: the bytes copied (0 when
 * nothing waits). Only reading opens the window again: a test that stops
 * reading makes the peer announce a zero window once its buffer is full. */
long LWPEER(tcp_read)(struct lwpeer_tcp *c, void *buf, size_t cap);
/* Shuts the receive (rx) and/or send (tx) direction: tx sends a FIN once
 * the queued data is out. 0, or -1. */
int LWPEER(tcp_shutdown)(struct lwpeer_tcp *c, int rx, int tx);
/* Closes the connection (or listener) in order; with unread data it is
 * reset instead, as a stack does when data would be lost. 0, or -1. */
int LWPEER(tcp_close)(struct lwpeer_tcp *c);
/* Resets the connection at once. 0, or -1 when it is already gone. */
int LWPEER(tcp_abort)(struct lwpeer_tcp *c);
/* Keepalive: after idle_ms without traffic a probe every interval_ms, the
 * connection timed out after count unanswered ones; idle_ms 0 turns it
 * off. 0, or -1. */
int LWPEER(tcp_keepalive)(struct lwpeer_tcp *c, unsigned idle_ms, unsigned interval_ms, unsigned count);
/* The connection's state and figures. 0, or -1 for a null handle. */
int LWPEER(tcp_info)(struct lwpeer_tcp *c, struct lwpeer_tcp_status *out);
/* Frees the handle; a connection it still holds that the test did not
 * close is aborted first. */
void LWPEER(tcp_free)(struct lwpeer_tcp *c);
/* 1 when this copy sends selective acknowledgements, else 0. */
int LWPEER(tcp_sack_out)(void);

/* ---- Time and counters ------------------------------------------------- */

/* lwIP's clock: its timers (ARP and neighbour ages, reassembly, TCP's
 * timers, duplicate detection) run. */
void LWPEER(advance)(unsigned ms);
/* The copy's clock, in milliseconds since it started. */
unsigned long LWPEER(clock)(void);

void LWPEER(counts)(struct lwpeer_counts *out);

#ifdef __cplusplus
}
#endif
