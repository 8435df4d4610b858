/* An lwIP host on a simulated wire: an independent network stack that the
 * network tests put at the other end of a test NIC. Frames the kernel sends
 * go in through lwpeer_input; frames lwIP sends come out through the
 * transmit function given to lwpeer_new, called while lwIP handles an input
 * or a send. Addresses are dotted-quad texts. lwIP keeps one set of state
 * (ARP table, timers, counters) for every peer of the process. */
#ifndef ORVEK_TEST_LWIP_PEER_H
#define ORVEK_TEST_LWIP_PEER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct lwpeer;
typedef void (*lwpeer_tx_fn)(void *ctx, const void *frame, size_t len);

/* An interface of the lwIP host with the given MAC address, address,
 * netmask and gateway (NULL: none) and MTU. NULL on bad arguments. */
struct lwpeer *lwpeer_new(const unsigned char mac[6], const char *addr, const char *netmask,
                          const char *gateway, unsigned mtu, lwpeer_tx_fn tx, void *ctx);
void lwpeer_free(struct lwpeer *peer);

/* One Ethernet frame from the wire; lwIP drops what it rejects (the
 * counters tell). 0, or -1 when the frame could not be handed over. */
int lwpeer_input(struct lwpeer *peer, const void *frame, size_t len);

/* The peer joins a multicast group: it reports the membership at once and
 * answers queries for it (IGMP version 2) as its timers run. */
int lwpeer_igmp_join(struct lwpeer *peer, const char *group);

/* A static ARP entry. */
int lwpeer_arp_add(const char *addr, const unsigned char mac[6]);

/* Datagrams to the peer's UDP port are kept in arrival order for
 * lwpeer_udp_recv. */
int lwpeer_udp_open(struct lwpeer *peer, unsigned port);
/* The oldest kept datagram: its length (at most cap bytes copied), or -1
 * when none is kept. src receives the sender's address text (16 bytes). */
long lwpeer_udp_recv(struct lwpeer *peer, void *buf, size_t cap, char src[16], unsigned *sport,
                     unsigned *dport);
int lwpeer_udp_send(struct lwpeer *peer, unsigned sport, const char *dst, unsigned dport,
                    const void *data, size_t len);

/* One IPv4 datagram of the given protocol from the peer's address to dst,
 * its payload (with any checksum it needs) as given. */
int lwpeer_ip_send(struct lwpeer *peer, const char *dst, unsigned proto, const void *data, size_t len);

/* One frame of the given type and payload to dst, built by lwIP's
 * Ethernet output and handed to the transmit function. */
int lwpeer_eth_send(struct lwpeer *peer, const unsigned char dst[6], unsigned type, const void *payload,
                    size_t len);

/* lwIP's clock: its timers (ARP ages, reassembly timeouts) run. */
void lwpeer_advance(unsigned ms);

struct lwpeer_counts {
    unsigned long link_recv, link_drop;
    unsigned long ip_recv, ip_chkerr, ip_lenerr, ip_proterr, ip_drop, ip_fw;
    unsigned long frag_recv, frag_drop;
    unsigned long icmp_recv, icmp_chkerr;
    unsigned long udp_recv, udp_chkerr, udp_drop;
};
void lwpeer_counts(struct lwpeer_counts *out);

#ifdef __cplusplus
}
#endif

#endif
