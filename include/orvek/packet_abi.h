/*
 * The user-visible records and values of packet sockets (family 17): the
 * link-layer and device-name addresses, the option numbers of level 263,
 * membership requests, statistics, auxiliary data, the VIRTIO network
 * header, fanout arguments, and the ring requests, frame headers, block
 * header and status words of the shared rings. Plain C with no includes, so
 * that the kernel and the board's user programs read the same layout. All
 * multi-byte fields are in the host's byte order (big-endian on the board)
 * unless a comment says network order.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

/* Socket level of the options and of the auxiliary-data control message
 * (the C library may already name it). */
#ifndef SOL_PACKET
enum { SOL_PACKET = 263 };
#endif

/* Link-layer address (20 bytes). sll_protocol is in network order. */
struct sockaddr_ll {
    unsigned short sll_family;
    unsigned short sll_protocol;
    int sll_ifindex;
    unsigned short sll_hatype;
    unsigned char sll_pkttype;
    unsigned char sll_halen;
    unsigned char sll_addr[8];
};

/* Device-name address of type-10 sockets (18 bytes). spkt_protocol is in
 * network order. */
struct sockaddr_spkt {
    unsigned short spkt_family;
    unsigned char spkt_device[14];
    unsigned short spkt_protocol;
};

/* Option numbers of level 263. */
enum {
    PACKET_OPT_ADD_MEMBERSHIP = 1,
    PACKET_OPT_DROP_MEMBERSHIP = 2,
    PACKET_OPT_RX_RING = 5,
    PACKET_OPT_STATISTICS = 6,
    PACKET_OPT_COPY_THRESHOLD = 7,
    PACKET_OPT_AUXDATA = 8,
    PACKET_OPT_ORIGDEV = 9,
    PACKET_OPT_VERSION = 10,
    PACKET_OPT_HDRLEN = 11,
    PACKET_OPT_RESERVE = 12,
    PACKET_OPT_TX_RING = 13,
    PACKET_OPT_LOSS = 14,
    PACKET_OPT_VNET_HDR = 15,
    PACKET_OPT_TX_TIMESTAMP = 16,
    PACKET_OPT_TIMESTAMP = 17,
    PACKET_OPT_FANOUT = 18,
    PACKET_OPT_TX_HAS_OFF = 19,
    PACKET_OPT_QDISC_BYPASS = 20,
    PACKET_OPT_ROLLOVER_STATS = 21,
    PACKET_OPT_FANOUT_DATA = 22,
    PACKET_OPT_IGNORE_OUTGOING = 23,
    PACKET_OPT_VNET_HDR_SZ = 24,
    PACKET_OPT_RECV_TYPE_MASK = 25,
};

/* Membership types. */
enum {
    MEMBERSHIP_MULTICAST = 0,
    MEMBERSHIP_PROMISC = 1,
    MEMBERSHIP_ALLMULTI = 2,
    MEMBERSHIP_UNICAST = 3,
};

/* Membership request (16 to 40 bytes may be passed). */
struct packet_mreq {
    int mr_ifindex;
    unsigned short mr_type;
    unsigned short mr_alen;
    unsigned char mr_address[32];
};

/* Statistics answers. */
struct packet_stats {
    unsigned int tp_packets;
    unsigned int tp_drops;
};
struct packet_stats_v3 {
    unsigned int tp_packets;
    unsigned int tp_drops;
    unsigned int tp_freeze_q_cnt;
};

/* Rollover counters (option 21). */
struct packet_rollover_stats {
    unsigned long long tp_all;
    unsigned long long tp_huge;
    unsigned long long tp_failed;
};

/* Auxiliary data (control message of level 263, type 8). */
enum { PACKET_CMSG_AUXDATA = 8 };
struct packet_auxdata {
    unsigned int tp_status;
    unsigned int tp_len;
    unsigned int tp_snaplen;
    unsigned short tp_mac;
    unsigned short tp_net;
    unsigned short tp_vlan_tci;
    unsigned short tp_vlan_tpid;
};

/* Receive status bits (frame status, block status, auxiliary status). */
enum {
    RING_STATUS_KERNEL = 0x0,
    RING_STATUS_USER = 0x1,
    RING_STATUS_COPY = 0x2,
    RING_STATUS_LOSING = 0x4,
    RING_STATUS_CSUM_NOT_READY = 0x8,
    RING_STATUS_VLAN_VALID = 0x10,
    RING_STATUS_BLOCK_TIMEOUT = 0x20,
    RING_STATUS_VLAN_TPID_VALID = 0x40,
    RING_STATUS_CSUM_VALID = 0x80,
    RING_STATUS_GSO_TCP = 0x100,
    RING_STATUS_TS_SOFTWARE = 0x20000000,
    RING_STATUS_TS_RAW_HARDWARE = (int)0x80000000u,
};
/* Transmit status values. */
enum {
    RING_STATUS_AVAILABLE = 0,
    RING_STATUS_SEND_REQUEST = 1,
    RING_STATUS_SENDING = 2,
    RING_STATUS_WRONG_FORMAT = 4,
};

/* VIRTIO network header (legacy layout, host byte order): 10 bytes, or 12
 * with the buffer count. */
enum {
    VIRTIO_NET_HDR_F_NEEDS_CSUM = 0x01,
    VIRTIO_NET_HDR_F_DATA_VALID = 0x02,
};
enum {
    VIRTIO_NET_HDR_GSO_NONE = 0,
    VIRTIO_NET_HDR_GSO_TCPV4 = 1,
    VIRTIO_NET_HDR_GSO_UDP = 3,
    VIRTIO_NET_HDR_GSO_TCPV6 = 4,
    VIRTIO_NET_HDR_GSO_UDP_L4 = 5,
    VIRTIO_NET_HDR_GSO_ECN = 0x80,
};
struct virtio_net_hdr {
    unsigned char flags;
    unsigned char gso_type;
    unsigned short hdr_len;
    unsigned short gso_size;
    unsigned short csum_start;
    unsigned short csum_offset;
};
struct virtio_net_hdr_mrg_rxbuf {
    struct virtio_net_hdr hdr;
    unsigned short num_buffers;
};

/* Fanout modes and flags, one enumeration so that a mode and flags combine
 * in C++ as in C. The first 32-bit word holds the id in its low 16 bits and the
 * type-and-flags in its high 16 bits; the 8-byte form adds the maximum
 * member count (0: 256). */
enum {
    FANOUT_MODE_HASH = 0,
    FANOUT_MODE_ROUND_ROBIN = 1,
    FANOUT_MODE_CPU = 2,
    FANOUT_MODE_ROLLOVER = 3,
    FANOUT_MODE_RANDOM = 4,
    FANOUT_MODE_QUEUE = 5,
    FANOUT_MODE_CLASSIC_BPF = 6,
    FANOUT_MODE_EBPF = 7,
    FANOUT_FLAG_ROLLOVER = 0x1000,
    FANOUT_FLAG_UNIQUE_ID = 0x2000,
    FANOUT_FLAG_IGNORE_OUTGOING = 0x4000,
    FANOUT_FLAG_DEFRAG = 0x8000,
};
struct fanout_request {
    unsigned int type_flags_id;
    unsigned int max_members;
};

/* Ring layout versions (option 10 values). */
enum { RING_V1 = 0, RING_V2 = 1, RING_V3 = 2 };

/* Ring requests. */
struct ring_request {
    unsigned int block_size;
    unsigned int block_nr;
    unsigned int frame_size;
    unsigned int frame_nr;
};
struct ring_request_v3 {
    unsigned int block_size;
    unsigned int block_nr;
    unsigned int frame_size;
    unsigned int frame_nr;
    unsigned int retire_blk_tov;
    unsigned int sizeof_priv;
    unsigned int feature_req_word;
};

/* Frame headers. */
struct frame_header_v1 {
    unsigned int status;
    unsigned int len;
    unsigned int snaplen;
    unsigned short mac_offset;
    unsigned short net_offset;
    unsigned int seconds;
    unsigned int microseconds;
};
struct frame_header_v2 {
    unsigned int status;
    unsigned int len;
    unsigned int snaplen;
    unsigned short mac_offset;
    unsigned short net_offset;
    unsigned int seconds;
    unsigned int nanoseconds;
    unsigned short vlan_tag;
    unsigned short vlan_proto;
    unsigned char padding[4];
};
struct frame_header_v3 {
    unsigned int next_offset;
    unsigned int seconds;
    unsigned int nanoseconds;
    unsigned int snaplen;
    unsigned int len;
    unsigned int status;
    unsigned short mac_offset;
    unsigned short net_offset;
    unsigned int flow_hash;
    unsigned int vlan_tag;
    unsigned short vlan_proto;
    unsigned short padding;
    unsigned char padding2[8];
};
/* A receive block's time: the real time its first packet's block opened or
 * its last packet arrived. */
struct block_time {
    unsigned int seconds;
    unsigned int nanoseconds;
};
struct block_header {
    unsigned int layout_version;
    unsigned int private_offset;
    unsigned int block_status;
    unsigned int packet_count;
    unsigned int first_packet_offset;
    unsigned int used_len;
    unsigned long long sequence;
    struct block_time first_time;
    struct block_time last_time;
};

#ifdef __cplusplus
static_assert(sizeof(sockaddr_ll) == 20 && __builtin_offsetof(sockaddr_ll, sll_addr) == 12);
static_assert(__builtin_offsetof(sockaddr_ll, sll_hatype) == 8 && __builtin_offsetof(sockaddr_ll, sll_halen) == 11);
static_assert(sizeof(sockaddr_spkt) == 18);
static_assert(sizeof(packet_mreq) == 40 && __builtin_offsetof(packet_mreq, mr_address) == 8);
static_assert(sizeof(packet_auxdata) == 20 && __builtin_offsetof(packet_auxdata, tp_vlan_tpid) == 18);
static_assert(sizeof(packet_rollover_stats) == 24);
static_assert(sizeof(virtio_net_hdr) == 10 && __builtin_offsetof(virtio_net_hdr, csum_offset) == 8);
static_assert(sizeof(virtio_net_hdr_mrg_rxbuf) == 12);
static_assert(sizeof(ring_request) == 16 && sizeof(ring_request_v3) == 28);
static_assert(sizeof(frame_header_v1) == 24 && sizeof(frame_header_v2) == 32 && sizeof(frame_header_v3) == 48);
static_assert(__builtin_offsetof(frame_header_v3, status) == 20 && __builtin_offsetof(frame_header_v3, vlan_proto) == 36);
static_assert(sizeof(block_header) == 48 && __builtin_offsetof(block_header, first_time) == 32 &&
              __builtin_offsetof(block_header, last_time) == 40);
}  // namespace orvek
#endif
