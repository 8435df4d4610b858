/* lwIP as the test peer: no operating system (the test drives it), IPv4
 * over Ethernet with ARP (static entries), ICMP, raw and UDP, fragmentation,
 * reassembly and forwarding between its interfaces. Memory comes from the C
 * library's allocator, so the sanitizers watch it and no pool runs out in
 * the middle of a test. */
#ifndef ORVEK_TEST_LWIPOPTS_H
#define ORVEK_TEST_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_ALTCP 0

#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ETHERNET 1
#define LWIP_ARP 1
#define ETHARP_SUPPORT_STATIC_ENTRIES 1
#define ARP_TABLE_SIZE 32
#define LWIP_ICMP 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 0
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

#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 4
#define PBUF_POOL_SIZE 512
#define MEMP_NUM_UDP_PCB 32
#define MEMP_NUM_RAW_PCB 8

#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_UDP 1
#define CHECKSUM_CHECK_ICMP 1

#define LWIP_STATS 1
#define LWIP_STATS_DISPLAY 0
#define LINK_STATS 1
#define ETHARP_STATS 1
#define IP_STATS 1
#define IPFRAG_STATS 1
#define ICMP_STATS 1
#define UDP_STATS 1

#endif
