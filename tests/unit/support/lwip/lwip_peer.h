/* An lwIP host on a simulated wire: an independent network stack that the
 * network tests put at the other end of a test NIC. Frames the kernel sends
 * go in through lwpeer_input; frames lwIP sends come out through the
 * transmit function given to lwpeer_new, called while lwIP handles an input
 * or a send. Addresses are dotted-quad texts. One copy of lwIP keeps one
 * set of state (ARP table, timers, counters) for all the peers made with
 * it; lwip_peer_api.h declares the functions of further copies. */
#ifndef ORVEK_TEST_LWIP_PEER_H
#define ORVEK_TEST_LWIP_PEER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct lwpeer;
typedef void (*lwpeer_tx_fn)(void *ctx, const void *frame, size_t len);

struct lwpeer_counts {
    unsigned long link_recv, link_drop;
    unsigned long ip_recv, ip_chkerr, ip_lenerr, ip_proterr, ip_drop, ip_fw;
    unsigned long frag_recv, frag_drop;
    unsigned long icmp_recv, icmp_chkerr;
    unsigned long udp_recv, udp_chkerr, udp_drop;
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
