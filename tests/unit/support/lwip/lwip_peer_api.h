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

/* An interface of the lwIP host with the given MAC address, address,
 * netmask and gateway (NULL: none) and MTU. NULL on bad arguments. */
struct lwpeer *LWPEER(new)(const unsigned char mac[6], const char *addr, const char *netmask,
                          const char *gateway, unsigned mtu, lwpeer_tx_fn tx, void *ctx);
void LWPEER(free)(struct lwpeer *peer);

/* One Ethernet frame from the wire; lwIP drops what it rejects (the
 * counters tell). 0, or -1 when the frame could not be handed over. */
int LWPEER(input)(struct lwpeer *peer, const void *frame, size_t len);

/* The peer joins a multicast group: it reports the membership at once and
 * answers queries for it (IGMP version 2) as its timers run. */
int LWPEER(igmp_join)(struct lwpeer *peer, const char *group);

/* A static ARP entry. */
int LWPEER(arp_add)(const char *addr, const unsigned char mac[6]);

/* Datagrams to the peer's UDP port are kept in arrival order for
 * lwpeer_udp_recv. */
int LWPEER(udp_open)(struct lwpeer *peer, unsigned port);
/* The oldest kept datagram: its length (at most cap bytes copied), or -1
 * when none is kept. src receives the sender's address text (16 bytes). */
long LWPEER(udp_recv)(struct lwpeer *peer, void *buf, size_t cap, char src[16], unsigned *sport,
                     unsigned *dport);
int LWPEER(udp_send)(struct lwpeer *peer, unsigned sport, const char *dst, unsigned dport,
                    const void *data, size_t len);

/* One IPv4 datagram of the given protocol from the peer's address to dst,
 * its payload (with any checksum it needs) as given. */
int LWPEER(ip_send)(struct lwpeer *peer, const char *dst, unsigned proto, const void *data, size_t len);

/* One frame of the given type and payload to dst, built by lwIP's
 * Ethernet output and handed to the transmit function. */
int LWPEER(eth_send)(struct lwpeer *peer, const unsigned char dst[6], unsigned type, const void *payload,
                    size_t len);

/* lwIP's clock: its timers (ARP ages, reassembly timeouts) run. */
void LWPEER(advance)(unsigned ms);

void LWPEER(counts)(struct lwpeer_counts *out);

#ifdef __cplusplus
}
#endif
