/* The adapter's hooks into lwIP's Ethernet layer (LWIP_HOOK_FILENAME):
 * the 802.1Q tag a peer sends and the check of the tags it receives. */
#ifndef ORVEK_TEST_LWIP_PEER_HOOKS_H
#define ORVEK_TEST_LWIP_PEER_HOOKS_H

#include "lwip/arch.h"

struct netif;
struct eth_vlan_hdr;

/* 1 when a tagged frame is for the peer's VLAN (and notes its tag), else 0
 * (counted as ignored). */
int lwp_vlan_check(struct netif *netif, const struct eth_vlan_hdr *vlan);
/* The tag the peer sends (priority code point and VID), or -1: none. */
s32_t lwp_vlan_set(struct netif *netif);

#endif
