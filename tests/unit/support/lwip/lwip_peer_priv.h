/* The adapter's own records, shared by its source files. Functions shared
 * between the files are named lwp_*: only the lwpeer_* names stay global
 * in the folded object (and are renamed per copy), so an lwpeer_ name here
 * would meet the other copy's. */
#ifndef ORVEK_TEST_LWIP_PEER_PRIV_H
#define ORVEK_TEST_LWIP_PEER_PRIV_H

#include "lwip_peer.h"

#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"

#define LWPEER_RING 256
#define LWPEER_PCBS 8

struct udp_pcb;
struct raw_pcb;
struct lwpeer_tcp;

struct lwpeer_datagram {
    unsigned char *data;
    size_t len;
    ip_addr_t src;
    unsigned sport, dport;
};

struct lwpeer_echo {
    ip_addr_t src;
    unsigned id, seq;
    size_t len;
    int ok;
};

struct lwpeer {
    struct netif netif;
    lwpeer_tx_fn tx;
    void *ctx;
    unsigned char mac[6];
    unsigned mtu;
    /* UDP ports: an IPv4 socket bound to the interface's address, and an
     * IPv6 one bound to the interface, per port. */
    struct udp_pcb *pcbs[LWPEER_PCBS];
    struct udp_pcb *pcbs6[LWPEER_PCBS];
    struct lwpeer_datagram ring[LWPEER_RING];
    unsigned head, count;
    /* Echo replies to the peer's requests, from the first lwpeer_ping on. */
    struct raw_pcb *echo4, *echo6;
    struct lwpeer_echo echoes[LWPEER_RING];
    unsigned echo_head, echo_count;
    /* Every TCP handle of the peer. */
    struct lwpeer_tcp *tcp;
    /* Its VLAN (-1: none), the priority code point it sends, and what the
     * tag check saw: the last accepted tag and the frames of other VIDs. */
    int vid;
    unsigned pcp;
    unsigned last_tci;
    unsigned long vlan_accepted, vlan_ignored;
};

/* Starts lwIP once for the copy. */
void lwp_start(void);
/* An address text of either family; a link-local or multicast IPv6
 * address is given the peer's interface as its zone. 1, or 0 when the text
 * is no address. */
int lwp_parse_addr(struct lwpeer *peer, const char *text, ip_addr_t *out);
/* The address as text (LWPEER_ADDRSTRLEN bytes). */
void lwp_addr_text(const ip_addr_t *addr, char *out);
/* Frees every TCP handle of the peer (lwpeer_free). */
void lwp_tcp_release_all(struct lwpeer *peer);
/* Closes the echo sockets (lwpeer_free). */
void lwp_echo_release(struct lwpeer *peer);

#endif
