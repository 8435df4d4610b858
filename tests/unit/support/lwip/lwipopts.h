/* lwIP as the test peer: no operating system (the test drives it), a dual
 * stack over Ethernet: IPv4 with ARP (static entries), ICMP, IGMP,
 * fragmentation, reassembly and forwarding between its interfaces; IPv6 with
 * neighbour discovery, duplicate address detection, stateless
 * autoconfiguration, MLD, fragmentation, reassembly and forwarding; raw, UDP
 * and TCP over both. TCP scales its window, sends timestamps, keeps
 * out-of-order segments and sends keepalives; it sends selective
 * acknowledgements unless the copy is built with ORVEK_LWIP_SACK_OUT=0 (see
 * orvek_lwip_library). Memory comes from the C library's allocator, so the
 * sanitizers watch it and no pool runs out in the middle of a test. */
#ifndef ORVEK_TEST_LWIPOPTS_H
#define ORVEK_TEST_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_ALTCP 0

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ETHERNET 1
#define LWIP_ARP 1
#define ETHARP_SUPPORT_STATIC_ENTRIES 1
/* 802.1Q: each peer may sit on one VLAN (lwpeer_vlan): it sends every frame
 * with that VID and a priority code point, and takes tagged frames of that
 * VID only; a peer on no VLAN sends untagged and ignores tagged frames. */
#define ETHARP_SUPPORT_VLAN 1
#define LWIP_HOOK_FILENAME "lwip_peer_hooks.h"
#define LWIP_HOOK_VLAN_CHECK(netif, eth, vlan) lwp_vlan_check(netif, vlan)
#define LWIP_HOOK_VLAN_SET(netif, p, src, dst, type) lwp_vlan_set(netif)
#define ARP_TABLE_SIZE 32
#define LWIP_ICMP 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_IGMP 1
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_DNS 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_SINGLE_NETIF 0

#define IP_FORWARD 1
#define IP_FRAG 1
#define IP_REASSEMBLY 1
#define IP_REASS_MAX_PBUFS 2048
#define MEMP_NUM_REASSDATA 32
#define MEMP_NUM_FRAG_PBUF 64

/* IPv6: a link-local address and up to four others per interface (static or
 * autoconfigured); nothing is sent until a test turns IPv6 on for a peer. */
#define LWIP_IPV6_NUM_ADDRESSES 5
#define LWIP_IPV6_FORWARD 1
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_MLD 1
#define LWIP_IPV6_AUTOCONFIG 1
#define LWIP_IPV6_ADDRESS_LIFETIMES 1
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 1
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 1
#define LWIP_IPV6_DHCP6 0
#define LWIP_ICMP6 1
#define LWIP_ND6_QUEUEING 1
#define LWIP_ND6_ALLOW_RA_UPDATES 1
#define LWIP_ND6_NUM_NEIGHBORS 32
#define LWIP_ND6_NUM_DESTINATIONS 32
#define LWIP_ND6_NUM_PREFIXES 8
#define LWIP_ND6_NUM_ROUTERS 4
#define MEMP_NUM_ND6_QUEUE 64
#define MEMP_NUM_MLD6_GROUP 16

/* TCP: windows above 64 KB (scaled by 4), timestamps, keepalive, the
 * out-of-order queue and, by default, selective acknowledgements; the
 * adapter keeps one extra argument per connection to learn when lwIP frees
 * it. */
#ifndef ORVEK_LWIP_SACK_OUT
#define ORVEK_LWIP_SACK_OUT 1
#endif
#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 2
#define TCP_WND (128 * 1024)
#define TCP_SND_BUF (128 * 1024)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)
#define TCP_SNDLOWAT (16 * TCP_MSS)
#define LWIP_TCP_TIMESTAMPS 1
#define LWIP_TCP_SACK_OUT ORVEK_LWIP_SACK_OUT
#define LWIP_TCP_MAX_SACK_NUM 4
#define LWIP_TCP_KEEPALIVE 1
#define TCP_QUEUE_OOSEQ 1
#define TCP_LISTEN_BACKLOG 1
#define LWIP_TCP_PCB_NUM_EXT_ARGS 1
/* Every adapter socket may share its port with the adapter's others (the
 * peers of one copy listen on the same port, IPv4 and IPv6 datagram sockets
 * share one). */
#define SO_REUSE 1
#define MEMP_NUM_TCP_PCB 64
#define MEMP_NUM_TCP_PCB_LISTEN 16

#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 4
#define PBUF_POOL_SIZE 512
#define MEMP_NUM_UDP_PCB 32
#define MEMP_NUM_RAW_PCB 8

#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_UDP 1
#define CHECKSUM_CHECK_ICMP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_CHECK_ICMP6 1

#define LWIP_STATS 1
#define LWIP_STATS_DISPLAY 0
#define LINK_STATS 1
#define ETHARP_STATS 1
#define IP_STATS 1
#define IPFRAG_STATS 1
#define ICMP_STATS 1
#define UDP_STATS 1
#define TCP_STATS 1
#define IP6_STATS 1
#define IP6_FRAG_STATS 1
#define ICMP6_STATS 1
#define ND6_STATS 1
#define MLD6_STATS 1
#define MIB2_STATS 1

#endif
