// Packet buffers. Every packet travels in one sk_buff: a fixed descriptor
// plus a head buffer whose first part holds the linear bytes and whose last
// 256 bytes hold the skb_shared_info trailer (page fragments, frag list, GSO
// state, the data-area reference count). Clones share the data area; the
// writability rules are those of skb_cloned / skb_header_cloned below.
//
// Ownership: a buffer has one owner at a time. users counts references to
// the descriptor, dataref the descriptors sharing a data area; both change
// atomically, every other field is plain.
#pragma once

#include <cstddef>

#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/checksum.h>
#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/kernel.h>
#include <orvek/list.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/netdev_features.h>
#include <orvek/rbtree.h>
#include <orvek/refcount.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

namespace orvek {

struct sock;
struct net_device;
struct napi_struct;
struct sk_buff;

// ---- Sizes ----------------------------------------------------------------

constexpr unsigned MAX_SKB_FRAGS = 17;
constexpr unsigned SKB_DATA_ALIGN_BYTES = 32;
constexpr unsigned SKB_SHINFO_SIZE = 256;
constexpr unsigned SKB_DESC_TRUESIZE = 192;
constexpr unsigned SKB_SMALL_HEAD_CACHE_SIZE = 640;
constexpr unsigned SKB_SMALL_HEAD_HEADROOM = SKB_SMALL_HEAD_CACHE_SIZE - SKB_SHINFO_SIZE;  // 384
constexpr unsigned NET_SKB_PAD = 64;
constexpr unsigned NET_IP_ALIGN = 2;
constexpr unsigned SKB_MAX_HEAD_FRAG = 4096 - SKB_SHINFO_SIZE;  // 3840
// The largest linear buffer a corked send builds before it turns to page
// fragments: four pages less the shared information.
constexpr int SKB_MAX_ALLOC_LINEAR = 4 * 4096 - int(SKB_SHINFO_SIZE);  // 16128
constexpr unsigned SKB_NAPI_SMALL_FRAG = 1024;
constexpr u16 GSO_BY_FRAGS = 0xffff;
constexpr u32 SKB_DATAREF_SHIFT = 16;
constexpr u32 SKB_DATAREF_MASK = (1u << SKB_DATAREF_SHIFT) - 1;

constexpr unsigned SKB_DATA_ALIGN(unsigned x) { return (x + SKB_DATA_ALIGN_BYTES - 1) & ~(SKB_DATA_ALIGN_BYTES - 1); }

// ---- Checksum states (ip_summed) --------------------------------------------

constexpr u8 CHECKSUM_NONE = 0;
constexpr u8 CHECKSUM_UNNECESSARY = 1;
constexpr u8 CHECKSUM_COMPLETE = 2;
constexpr u8 CHECKSUM_PARTIAL = 3;

// pkt_type values.
constexpr u8 PACKET_HOST = 0, PACKET_BROADCAST = 1, PACKET_MULTICAST = 2, PACKET_OTHERHOST = 3,
             PACKET_OUTGOING = 4, PACKET_LOOPBACK = 5, PACKET_USER = 6, PACKET_KERNEL = 7;

// ---- Trailer flags (skb_shared_info::flags) and GSO types -------------------

constexpr u8 SKBFL_ZEROCOPY_ENABLE = 1u << 0;
constexpr u8 SKBFL_SHARED_FRAG = 1u << 1;
constexpr u8 SKBFL_PURE_ZEROCOPY = 1u << 2;
constexpr u8 SKBFL_DONT_ORPHAN = 1u << 3;
constexpr u8 SKBFL_MANAGED_FRAG_REFS = 1u << 4;
constexpr u8 SKBFL_ALL_ZEROCOPY = 0x1f;

constexpr u32 SKB_GSO_TCPV4 = 1u << 0;
constexpr u32 SKB_GSO_DODGY = 1u << 1;
constexpr u32 SKB_GSO_TCP_ECN = 1u << 2;
constexpr u32 SKB_GSO_TCP_FIXEDID = 1u << 3;
constexpr u32 SKB_GSO_TCPV6 = 1u << 4;
constexpr u32 SKB_GSO_GRE = 1u << 6;
constexpr u32 SKB_GSO_GRE_CSUM = 1u << 7;
constexpr u32 SKB_GSO_IPXIP4 = 1u << 8;
constexpr u32 SKB_GSO_IPXIP6 = 1u << 9;
constexpr u32 SKB_GSO_UDP_TUNNEL = 1u << 10;
constexpr u32 SKB_GSO_UDP_TUNNEL_CSUM = 1u << 11;
constexpr u32 SKB_GSO_PARTIAL = 1u << 12;
constexpr u32 SKB_GSO_TUNNEL_REMCSUM = 1u << 13;
constexpr u32 SKB_GSO_SCTP = 1u << 14;
constexpr u32 SKB_GSO_UDP = 1u << 16;
constexpr u32 SKB_GSO_UDP_L4 = 1u << 17;
constexpr u32 SKB_GSO_FRAGLIST = 1u << 18;

// __alloc_skb flags.
constexpr int ALLOC_SKB_FCLONE = 1 << 0;
constexpr int ALLOC_SKB_RX = 1 << 1;
constexpr int ALLOC_SKB_NAPI = 1 << 2;

// ---- Records ------------------------------------------------------------------

struct skb_frag {
    struct page* page;
    u32 len;
    u32 offset;
};
using skb_frag_t = skb_frag;

// The trailer at skb->end. Everything before dataref is cleared when a head
// buffer is set up.
struct skb_shared_info {
    u8 flags;
    u8 meta_len;
    u8 nr_frags;
    u8 tx_flags;
    u16 gso_size;
    u16 gso_segs;
    sk_buff* frag_list;
    u64 hw_tstamp;
    u32 gso_type;
    u32 ts_key;
    atomic_t dataref;  // low 16 bits: all references; high 16: payload-only ones
    u32 xdp_frags_size;
    void* destructor_arg;
    skb_frag frags[MAX_SKB_FRAGS];
};
static_assert(sizeof(skb_shared_info) <= SKB_SHINFO_SIZE);
// Bytes of the trailer up to and including fragment slot n - 1.
constexpr size_t skb_shinfo_used_bytes(unsigned nr_frags)
{
    return offsetof(skb_shared_info, frags) + nr_frags * sizeof(skb_frag);
}
static_assert(offsetof(skb_shared_info, dataref) == 32);

// The descriptor. The header group (flag byte 1 to the mac header offset) is
// copied as one block by __copy_skb_header.
struct sk_buff {
    union {
        struct {
            sk_buff* next;
            sk_buff* prev;
            net_device* dev;
        };
        rb_node rbnode;
        list_head list;
    };
    sock* sk;
    s64 tstamp;
    alignas(8) char cb[48];
    union {
        struct {
            unsigned long dst_ref;  // the route, bit 0: held without a reference
            void (*destructor)(sk_buff* skb);
        };
        list_head tsorted_anchor;
        unsigned long redir_word;
    };
    unsigned long ct_ref;  // connection-tracking entry, low 3 bits its state
    unsigned int len;
    unsigned int data_len;
    u16 mac_len;
    u16 hdr_len;
    u16 queue_mapping;
    // Buffer-state bits.
    u8 cloned : 1;
    u8 payload_only : 1;  // holds only a payload reference on the data area
    u8 fclone : 2;
    u8 peeked : 1;
    u8 head_frag : 1;
    u8 pfmemalloc : 1;
    u8 pp_recycle : 1;
    u8 active_extensions;

    // ---- header group: from here to the end of mac_header ----
    u8 pkt_type : 3;
    u8 ignore_df : 1;
    u8 dst_confirm_pending : 1;
    u8 ip_summed : 2;
    u8 queue_change_ok : 1;

    u8 mono_tstamp : 1;
    u8 tc_at_ingress : 1;
    u8 tc_skip_classify : 1;
    u8 remote_csum_offload : 1;
    u8 csum_complete_sw : 1;
    u8 csum_level : 2;
    u8 inner_proto_is_ipproto : 1;

    u8 l4_hash : 1;
    u8 sw_hash : 1;
    u8 wifi_acked_valid : 1;
    u8 wifi_acked : 1;
    u8 no_fcs : 1;
    u8 encapsulation : 1;
    u8 encap_hdr_csum : 1;
    u8 csum_valid : 1;

    u8 nd_node_type : 2;
    u8 ipvs_mark : 1;
    u8 nf_trace_mark : 1;
    u8 offload_fwd_mark : 1;
    u8 offload_l3_fwd_mark : 1;
    u8 redirected : 1;
    u8 from_ingress : 1;

    u8 nf_skip_egress : 1;
    u8 : 1;  // a mark of another subsystem
    u8 gro_slow_path : 1;
    u8 csum_crc32c : 1;
    u8 : 0;

    u16 tc_index;
    u16 alloc_cpu;
    union {
        __wsum csum;
        struct {
            u16 csum_start;
            u16 csum_offset;
        };
    };
    u32 priority;
    int iif;
    u32 hash;
    union {
        u32 vlan_all;
        struct {
            be16 vlan_proto;
            u16 vlan_tci;
        };
    };
    union {
        unsigned int napi_id;
        unsigned int sender_cpu;
    };
    union {
        u32 mark;
        u32 reserved_tailroom;
    };
    union {
        be16 inner_protocol;
        u8 inner_ipproto;
    };
    u16 inner_transport_header;
    u16 inner_network_header;
    u16 inner_mac_header;
    be16 protocol;
    u16 transport_header;
    u16 network_header;
    u16 mac_header;
    // ---- end of the header group ----

    unsigned char* tail;
    unsigned char* end;
    unsigned char* head;
    unsigned char* data;
    unsigned int truesize;
    refcount_t users;
    struct skb_ext* extensions;
};
static_assert(offsetof(sk_buff, cb) == 24);
static_assert(offsetof(sk_buff, active_extensions) == 99);
static_assert(offsetof(sk_buff, tail) - (offsetof(sk_buff, active_extensions) + 1) == 56);
static_assert(SKB_DATA_ALIGN(sizeof(sk_buff)) == SKB_DESC_TRUESIZE);

// A queue of buffers. An empty queue points to itself, so the head can stand
// where a buffer is expected for linking; next and prev must stay the first
// two words, as in sk_buff, and the head is aligned as a buffer is. The
// locked operations take lock with interrupts disabled; the __ forms leave
// locking to the caller.
struct alignas(8) sk_buff_head {
    sk_buff* next;
    sk_buff* prev;
    u32 qlen;
    spinlock_t lock;
};

// A descriptor allocation clears everything before tail.
constexpr size_t SKB_CLEAR_BYTES = offsetof(sk_buff, tail);
constexpr size_t SKB_HEADERS_START = offsetof(sk_buff, active_extensions) + 1;
constexpr size_t SKB_HEADERS_END = offsetof(sk_buff, tail);
// Where programs that read the descriptor find the 3-bit packet type: the
// byte that opens the header group, and the type's bits in it (bit fields
// are laid out from the top bit on a big-endian machine, from the bottom one
// on a little-endian one).
constexpr size_t PKT_TYPE_BYTE = SKB_HEADERS_START;
constexpr s32 PKT_TYPE_MASK = cpu_is_big_endian ? 0xe0 : 0x07;
constexpr s32 PKT_TYPE_SHIFT = cpu_is_big_endian ? 5 : 0;

// Two descriptors back to back and the count of those in use.
struct sk_buff_fclones {
    sk_buff skb1;
    sk_buff skb2;
    refcount_t fclone_ref;
};

// Fast-clone states.
constexpr u8 SKB_FCLONE_UNAVAILABLE = 0, SKB_FCLONE_ORIG = 1, SKB_FCLONE_CLONE = 2;

// ---- Drop reasons -------------------------------------------------------------

enum skb_drop_reason : int {
    SKB_NOT_DROPPED_YET = 0,
    SKB_CONSUMED,
    SKB_DROP_REASON_NOT_SPECIFIED,
    SKB_DROP_REASON_NO_SOCKET,
    SKB_DROP_REASON_PKT_TOO_SMALL,
    SKB_DROP_REASON_TCP_CSUM,
    SKB_DROP_REASON_SOCKET_FILTER,
    SKB_DROP_REASON_UDP_CSUM,
    SKB_DROP_REASON_NETFILTER_DROP,
    SKB_DROP_REASON_OTHERHOST,
    SKB_DROP_REASON_IP_CSUM,
    SKB_DROP_REASON_IP_INHDR,
    SKB_DROP_REASON_IP_RPFILTER,
    SKB_DROP_REASON_UNICAST_IN_L2_MULTICAST,
    SKB_DROP_REASON_XFRM_POLICY,
    SKB_DROP_REASON_IP_NOPROTO,
    SKB_DROP_REASON_SOCKET_RCVBUFF,
    SKB_DROP_REASON_PROTO_MEM,
    SKB_DROP_REASON_TCP_MD5NOTFOUND,
    SKB_DROP_REASON_TCP_MD5UNEXPECTED,
    SKB_DROP_REASON_TCP_MD5FAILURE,
    SKB_DROP_REASON_SOCKET_BACKLOG,
    SKB_DROP_REASON_TCP_FLAGS,
    SKB_DROP_REASON_TCP_ZEROWINDOW,
    SKB_DROP_REASON_TCP_OLD_DATA,
    SKB_DROP_REASON_TCP_OVERWINDOW,
    SKB_DROP_REASON_TCP_OFOMERGE,
    SKB_DROP_REASON_TCP_RFC7323_PAWS,
    SKB_DROP_REASON_TCP_OLD_SEQUENCE,
    SKB_DROP_REASON_TCP_INVALID_SEQUENCE,
    SKB_DROP_REASON_TCP_RESET,
    SKB_DROP_REASON_TCP_INVALID_SYN,
    SKB_DROP_REASON_TCP_CLOSE,
    SKB_DROP_REASON_TCP_FASTOPEN,
    SKB_DROP_REASON_TCP_OLD_ACK,
    SKB_DROP_REASON_TCP_TOO_OLD_ACK,
    SKB_DROP_REASON_TCP_ACK_UNSENT_DATA,
    SKB_DROP_REASON_TCP_OFO_QUEUE_PRUNE,
    SKB_DROP_REASON_TCP_OFO_DROP,
    SKB_DROP_REASON_IP_OUTNOROUTES,
    SKB_DROP_REASON_BPF_CGROUP_EGRESS,
    SKB_DROP_REASON_IPV6DISABLED,
    SKB_DROP_REASON_NEIGH_CREATEFAIL,
    SKB_DROP_REASON_NEIGH_FAILED,
    SKB_DROP_REASON_NEIGH_QUEUEFULL,
    SKB_DROP_REASON_NEIGH_DEAD,
    SKB_DROP_REASON_TC_EGRESS,
    SKB_DROP_REASON_QDISC_DROP,
    SKB_DROP_REASON_CPU_BACKLOG,
    SKB_DROP_REASON_XDP,
    SKB_DROP_REASON_TC_INGRESS,
    SKB_DROP_REASON_UNHANDLED_PROTO,
    SKB_DROP_REASON_SKB_CSUM,
    SKB_DROP_REASON_SKB_GSO_SEG,
    SKB_DROP_REASON_SKB_UCOPY_FAULT,
    SKB_DROP_REASON_DEV_HDR,
    SKB_DROP_REASON_DEV_READY,
    SKB_DROP_REASON_FULL_RING,
    SKB_DROP_REASON_NOMEM,
    SKB_DROP_REASON_HDR_TRUNC,
    SKB_DROP_REASON_TAP_FILTER,
    SKB_DROP_REASON_TAP_TXFILTER,
    SKB_DROP_REASON_ICMP_CSUM,
    SKB_DROP_REASON_INVALID_PROTO,
    SKB_DROP_REASON_IP_INADDRERRORS,
    SKB_DROP_REASON_IP_INNOROUTES,
    SKB_DROP_REASON_PKT_TOO_BIG,
    SKB_DROP_REASON_DUP_FRAG,
    SKB_DROP_REASON_FRAG_REASM_TIMEOUT,
    SKB_DROP_REASON_FRAG_TOO_FAR,
    SKB_DROP_REASON_TCP_MINTTL,
    SKB_DROP_REASON_IPV6_BAD_EXTHDR,
    SKB_DROP_REASON_IPV6_NDISC_FRAG,
    SKB_DROP_REASON_IPV6_NDISC_HOP_LIMIT,
    SKB_DROP_REASON_IPV6_NDISC_BAD_CODE,
    SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS,
    SKB_DROP_REASON_IPV6_NDISC_NS_OTHERHOST,
    SKB_DROP_REASON_QUEUE_PURGE,
    SKB_DROP_REASON_TC_COOKIE_ERROR,
    SKB_DROP_REASON_PACKET_SOCK_ERROR,
    SKB_DROP_REASON_TC_CHAIN_NOTFOUND,
    SKB_DROP_REASON_TC_RECLASSIFY_LOOP,
    SKB_DROP_REASON_MAX,
};
static_assert(SKB_DROP_REASON_NO_SOCKET == 3 && SKB_DROP_REASON_TC_RECLASSIFY_LOOP == 81 && SKB_DROP_REASON_MAX == 82);

struct drop_reason_list {
    const char* const* reasons;
    u32 n_reasons;
};
constexpr int SKB_DROP_REASON_SUBSYS_NUM = 4;

// ---- Extensions ---------------------------------------------------------------

enum skb_ext_id : int {
    SKB_EXT_BRIDGE_NF = 0,
    SKB_EXT_SEC_PATH = 1,
    SKB_EXT_NUM = 2,
};

// One block per buffer (shared by clones, copied on write).
struct skb_ext {
    refcount_t refcnt;
    u8 offset[SKB_EXT_NUM];  // in 8-byte chunks from the block's start; 0: absent
    u8 chunks;               // chunks in use, the header chunk included
    alignas(8) char data[];
};
// The IPsec security path holds six state pointers (see xfrm.h).
constexpr unsigned SKB_EXT_SEC_PATH_CHUNKS = sizeof(void*) == 4 ? 8 : 11;
constexpr unsigned SKB_EXT_CHUNKS_TOTAL = 1 + 4 + SKB_EXT_SEC_PATH_CHUNKS;
constexpr unsigned SKB_EXT_SIZE = SKB_EXT_CHUNKS_TOTAL * 8;
static_assert(sizeof(skb_ext) == 8);

// ---- Checksum walks -----------------------------------------------------------

struct skb_checksum_ops {
    __wsum (*update)(const void* mem, int len, __wsum wsum);
    __wsum (*combine)(__wsum csum, __wsum csum2, int offset, int len);
};

// ---- GSO and TSO --------------------------------------------------------------

// Kept in cb at byte 32 while a packet is segmented.
struct skb_gso_cb {
    union {
        int mac_offset;
        int data_offset;
    };
    int encap_level;
    __wsum csum;
    u16 csum_start;
};
constexpr size_t SKB_GSO_CB_OFFSET = 32;
static_assert(SKB_GSO_CB_OFFSET + sizeof(skb_gso_cb) <= 48);

// A driver's cursor over a TSO packet.
struct tso_t {
    int next_frag_idx;
    int size;
    void* data;
    u16 ip_id;
    u8 tlen;
    bool ipv6;
    u32 tcp_seq;
};

// ---- The small accessors -------------------------------------------------------

inline unsigned int skb_headlen(const sk_buff* skb) { return skb->len - skb->data_len; }
inline unsigned int skb_headroom(const sk_buff* skb) { return unsigned(skb->data - skb->head); }
inline bool skb_is_nonlinear(const sk_buff* skb) { return skb->data_len != 0; }
inline int skb_tailroom(const sk_buff* skb) { return skb_is_nonlinear(skb) ? 0 : int(skb->end - skb->tail); }
inline unsigned char* skb_tail_pointer(const sk_buff* skb) { return skb->tail; }
inline unsigned char* skb_end_pointer(const sk_buff* skb) { return skb->end; }
inline unsigned int skb_end_offset(const sk_buff* skb) { return unsigned(skb->end - skb->head); }
inline skb_shared_info* skb_shinfo(const sk_buff* skb) { return reinterpret_cast<skb_shared_info*>(skb->end); }
// The true size of a buffer with a data area of x bytes: the area plus the
// cache-aligned descriptor and shared-info records.
static_assert(SKB_DATA_ALIGN(sizeof(skb_shared_info)) == SKB_SHINFO_SIZE);
constexpr unsigned SKB_TRUESIZE(unsigned x) { return x + SKB_DESC_TRUESIZE + SKB_SHINFO_SIZE; }
// The buffer keeps only a payload reference on its data area: its header
// may be rewritten by whoever holds a clone (one payload plus one header
// reference).
inline void skb_header_release(sk_buff* skb)
{
    skb->payload_only = 1;
    atomic_set(&skb_shinfo(skb)->dataref, int(1 + (1u << SKB_DATAREF_SHIFT)));
}

// ---- Zerocopy completion records ---------------------------------------------

struct user_struct;
struct msghdr;

// A zerocopy completion record, reached through the trailer's
// destructor_arg: one reference per buffer carrying it and one per pending
// send call. Its flags are OR-ed into the trailer's when it is attached.
struct ubuf_info {
    void (*callback)(sk_buff* skb, ubuf_info* uarg, bool zerocopy_success);
    refcount_t refcnt;
    u8 flags;
};

// The pinned pages a record charges to a user's locked-memory count.
struct mmpin {
    user_struct* user;
    unsigned int num_pg;
};

// The MSG_ZEROCOPY record. It lives in the control block of a notification
// buffer charged to the socket, which becomes its report on the error queue.
struct ubuf_info_msgzc {
    ubuf_info ubuf;
    u32 id;        // the first send number covered
    u16 len;       // sends covered
    u16 zerocopy : 1;  // every covered send went without a copy
    u32 bytelen;   // bytes covered
    mmpin mmp;
};
static_assert(sizeof(ubuf_info_msgzc) <= sizeof(sk_buff::cb));

inline ubuf_info_msgzc* uarg_to_msgzc(ubuf_info* uarg) { return container_of(uarg, ubuf_info_msgzc, ubuf); }
inline sk_buff* skb_from_uarg(ubuf_info_msgzc* uarg)
{
    return reinterpret_cast<sk_buff*>(reinterpret_cast<char*>(uarg) - offsetof(sk_buff, cb));
}

// The record a buffer carries, or null.
inline ubuf_info* skb_zcopy(const sk_buff* skb)
{
    return skb && (skb_shinfo(skb)->flags & SKBFL_ZEROCOPY_ENABLE)
               ? static_cast<ubuf_info*>(skb_shinfo(skb)->destructor_arg)
               : nullptr;
}
// destructor_arg holds a plain value (bit 0 set), not a record.
inline bool skb_zcopy_is_nouarg(const sk_buff* skb)
{
    return reinterpret_cast<uintptr_t>(skb_shinfo(skb)->destructor_arg) & 1;
}
inline bool skb_zcopy_managed(const sk_buff* skb) { return skb_shinfo(skb)->flags & SKBFL_MANAGED_FRAG_REFS; }
inline void net_zcopy_get(ubuf_info* uarg) { refcount_inc(&uarg->refcnt); }
// Attaches the record to a buffer that carries none yet, taking a reference.
inline void skb_zcopy_set(sk_buff* skb, ubuf_info* uarg)
{
    if (skb && uarg && !skb_zcopy(skb)) {
        net_zcopy_get(uarg);
        skb_shinfo(skb)->destructor_arg = uarg;
        skb_shinfo(skb)->flags |= uarg->flags;
    }
}
// Completes the buffer's share of its record and clears the zerocopy bits.
inline void skb_zcopy_clear(sk_buff* skb, bool zerocopy_success)
{
    ubuf_info* uarg = skb_zcopy(skb);
    if (uarg) {
        if (!skb_zcopy_is_nouarg(skb))
            uarg->callback(skb, uarg, zerocopy_success);
        skb_shinfo(skb)->flags &= u8(~SKBFL_ALL_ZEROCOPY);
    }
}

ORVEK_C_BEGIN
// Replaces user fragments with kernel copies and completes the record as
// copied; 0, -EINVAL (shared) or -ENOMEM.
int skb_copy_ubufs(sk_buff* skb, gfp_t gfp);
// Lets nskb share orig's record; 0, -ENOMEM or -EIO.
int skb_zerocopy_clone(sk_buff* nskb, sk_buff* orig, gfp_t gfp);
void __skb_zcopy_downgrade_managed(sk_buff* skb);
ubuf_info* msg_zerocopy_realloc(struct sock* sk, size_t size, ubuf_info* uarg);
void msg_zerocopy_callback(sk_buff* skb, ubuf_info* uarg, bool success);
void msg_zerocopy_put_abort(ubuf_info* uarg, bool have_uref);
// Charges pinned pages (two more than size's whole pages) against the
// locked-memory limit; 0 or -ENOBUFS.
int mm_account_pinned_pages(mmpin* mmp, size_t size);
void mm_unaccount_pinned_pages(mmpin* mmp);
// Attaches up to len bytes of the message's user pages; the bytes added, or
// -EEXIST, -EFAULT or -EMSGSIZE.
int skb_zerocopy_iter_stream(struct sock* sk, sk_buff* skb, msghdr* msg, int len, ubuf_info* uarg);
ORVEK_C_END
inline void skb_zcopy_downgrade_managed(sk_buff* skb)
{
    if (skb_zcopy_managed(skb))
        __skb_zcopy_downgrade_managed(skb);
}
// User pages are replaced by kernel copies before the buffer is shared,
// unless the record lets them stay.
inline int skb_orphan_frags(sk_buff* skb, gfp_t gfp)
{
    if (likely(!skb_zcopy(skb)))
        return 0;
    if (skb_shinfo(skb)->flags & SKBFL_DONT_ORPHAN)
        return 0;
    return skb_copy_ubufs(skb, gfp);
}

// A received buffer about to reach a protocol keeps no user pages, whatever
// the record allows: they are copied into kernel pages first.
inline int skb_orphan_frags_rx(sk_buff* skb, gfp_t gfp)
{
    if (likely(!skb_zcopy(skb)))
        return 0;
    return skb_copy_ubufs(skb, gfp);
}

inline void skb_reserve(sk_buff* skb, int len)
{
    skb->data += len;
    skb->tail += len;
}
inline bool skb_cloned(const sk_buff* skb)
{
    return skb->cloned && (atomic_read(&skb_shinfo(skb)->dataref) & int(SKB_DATAREF_MASK)) != 1;
}
inline bool skb_header_cloned(const sk_buff* skb)
{
    if (!skb->cloned)
        return false;
    int dataref = atomic_read(&skb_shinfo(skb)->dataref);
    return (dataref & int(SKB_DATAREF_MASK)) - (dataref >> SKB_DATAREF_SHIFT) != 1;
}
inline bool skb_shared(const sk_buff* skb) { return refcount_read(&skb->users) != 1; }
inline bool skb_has_frag_list(const sk_buff* skb) { return skb_shinfo(skb)->frag_list != nullptr; }
inline bool skb_is_gso(const sk_buff* skb) { return skb_shinfo(skb)->gso_size != 0; }
inline skb_gso_cb* SKB_GSO_CB(sk_buff* skb) { return reinterpret_cast<skb_gso_cb*>(skb->cb + SKB_GSO_CB_OFFSET); }

inline unsigned char* skb_mac_header(const sk_buff* skb) { return skb->head + skb->mac_header; }
inline unsigned char* skb_network_header(const sk_buff* skb) { return skb->head + skb->network_header; }
inline unsigned char* skb_transport_header(const sk_buff* skb) { return skb->head + skb->transport_header; }
inline bool skb_mac_header_was_set(const sk_buff* skb) { return skb->mac_header != 0xffff; }
inline bool skb_transport_header_was_set(const sk_buff* skb) { return skb->transport_header != 0xffff; }
inline int skb_network_offset(const sk_buff* skb) { return int(skb_network_header(skb) - skb->data); }
inline int skb_transport_offset(const sk_buff* skb) { return int(skb_transport_header(skb) - skb->data); }
inline void skb_reset_mac_header(sk_buff* skb) { skb->mac_header = u16(skb->data - skb->head); }
inline void skb_reset_network_header(sk_buff* skb) { skb->network_header = u16(skb->data - skb->head); }
inline void skb_reset_transport_header(sk_buff* skb) { skb->transport_header = u16(skb->data - skb->head); }
inline void skb_set_network_header(sk_buff* skb, int offset) { skb->network_header = u16(skb->data - skb->head + offset); }
inline void skb_set_transport_header(sk_buff* skb, int offset)
{
    skb->transport_header = u16(skb->data - skb->head + offset);
}
inline void skb_set_mac_header(sk_buff* skb, int offset) { skb->mac_header = u16(skb->data - skb->head + offset); }
inline void skb_reset_mac_len(sk_buff* skb) { skb->mac_len = u16(skb->network_header - skb->mac_header); }
inline int skb_checksum_start_offset(const sk_buff* skb) { return int(skb->csum_start) - int(skb_headroom(skb)); }

inline struct page* skb_frag_page(const skb_frag* frag) { return frag->page; }
inline unsigned skb_frag_size(const skb_frag* frag) { return frag->len; }
inline unsigned skb_frag_off(const skb_frag* frag) { return frag->offset; }
inline void* skb_frag_address(const skb_frag* frag)
{
    return static_cast<char*>(page_address(frag->page)) + frag->offset;
}
inline void skb_frag_fill_page_desc(skb_frag* frag, page* p, unsigned off, unsigned size)
{
    frag->page = p;
    frag->offset = off;
    frag->len = size;
}
inline void __skb_fill_page_desc(sk_buff* skb, int i, page* p, unsigned off, unsigned size)
{
    skb_frag_fill_page_desc(&skb_shinfo(skb)->frags[i], p, off, size);
    if (page_is_pfmemalloc(p))
        skb->pfmemalloc = 1;
}
inline void skb_fill_page_desc(sk_buff* skb, int i, page* p, unsigned off, unsigned size)
{
    __skb_fill_page_desc(skb, i, p, off, size);
    skb_shinfo(skb)->nr_frags = u8(i + 1);
}

inline bool skb_has_extensions(const sk_buff* skb) { return skb->active_extensions != 0; }
inline bool skb_ext_exist(const sk_buff* skb, skb_ext_id id) { return skb->active_extensions & (1u << id); }

ORVEK_C_BEGIN
extern const drop_reason_list* drop_reasons_by_subsys[SKB_DROP_REASON_SUBSYS_NUM];
extern const skb_checksum_ops* crc32c_csum_stub;
extern kmem_cache* skbuff_cache;
extern kmem_cache* skbuff_fclone_cache;
extern kmem_cache* skb_small_head_cache;
extern kmem_cache* skbuff_ext_cache;

// ---- Drop reasons, start-up ----
// Installs or removes a subsystem's reason names (subsystems 1 to 3).
void drop_reasons_register_subsys(int subsys, const drop_reason_list* list);
void drop_reasons_unregister_subsys(int subsys);
// Creates the four caches; once, at start-up.
void skb_init();

// ---- Allocation (null on failure) ----
// A new buffer is the caller's, with one reference.
sk_buff* __alloc_skb(unsigned int size, gfp_t gfp, int flags, int node);
sk_buff* __netdev_alloc_skb(net_device* dev, unsigned int length, gfp_t gfp);
sk_buff* __napi_alloc_skb(napi_struct* napi, unsigned int length, gfp_t gfp);
void* __napi_alloc_frag_align(unsigned int fragsz, unsigned int align_mask);
void* __netdev_alloc_frag_align(unsigned int fragsz, unsigned int align_mask);
sk_buff* __build_skb(void* data, unsigned int frag_size);
sk_buff* build_skb(void* data, unsigned int frag_size);
sk_buff* napi_build_skb(void* data, unsigned int frag_size);
sk_buff* build_skb_around(sk_buff* skb, void* data, unsigned int frag_size);
sk_buff* slab_build_skb(void* data);
// errcode: -EMSGSIZE when data_len exceeds what 17 fragments hold, else -ENOBUFS.
sk_buff* alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int order, int* errcode, gfp_t gfp);
sk_buff* alloc_skb_for_msg(sk_buff* first);

// ---- Freeing ----
// Each takes the caller's reference: the buffer is no longer the caller's.
// Drops one reference (null is accepted); the last one frees the buffer.
void kfree_skb_reason(sk_buff* skb, skb_drop_reason reason);
void __kfree_skb(sk_buff* skb);
void kfree_skb_list_reason(sk_buff* segs, skb_drop_reason reason);
void kfree_skb_partial(sk_buff* skb, bool head_stolen);
void napi_consume_skb(sk_buff* skb, int budget);
void __napi_kfree_skb(sk_buff* skb, skb_drop_reason reason);
void napi_skb_free_stolen_head(sk_buff* skb);
void __consume_stateless_skb(sk_buff* skb);
void skb_attempt_defer_free(sk_buff* skb);
void skb_release_head_state(sk_buff* skb);
void skb_tx_error(sk_buff* skb);
// A received packet merged by large-receive offload cannot be forwarded:
// true (with a rate-limited warning naming its device) for such a packet.
bool skb_warn_if_lro(const sk_buff* skb);
// The rate-limited warning that dev's LRO-merged packets cannot be forwarded.
void __skb_warn_lro_forwarding(const net_device* dev);

// ---- Extensions ----
// The extension area is the buffer's (null when it cannot be had); the
// buffer stays the caller's.
skb_ext* __skb_ext_alloc(gfp_t flags);
void* skb_ext_add(sk_buff* skb, skb_ext_id id);
void __skb_ext_del(sk_buff* skb, skb_ext_id id);
void __skb_ext_put(skb_ext* ext);

// ---- Clone and copy ----
// A clone or copy is a new buffer the caller owns (null on failure; skb_morph
// gives dst back); the original stays the caller's.
sk_buff* skb_clone(sk_buff* skb, gfp_t gfp);
// A clone (GFP_ATOMIC) owned by skb's socket through a socket reference
// that the clone's release drops; null when the socket is already going
// away or the clone cannot be made.
sk_buff* skb_clone_sk(sk_buff* skb);
sk_buff* skb_morph(sk_buff* dst, sk_buff* src);
sk_buff* skb_copy(const sk_buff* skb, gfp_t gfp);
sk_buff* skb_copy_expand(const sk_buff* skb, int newheadroom, int newtailroom, gfp_t gfp);
sk_buff* __pskb_copy_fclone(sk_buff* skb, int headroom, gfp_t gfp, bool fclone);
void __copy_skb_header(sk_buff* new_skb, const sk_buff* old);
void skb_copy_header(sk_buff* new_skb, const sk_buff* old);
void skb_scrub_packet(sk_buff* skb, bool xnet);

// ---- Head-buffer management (0 or -ENOMEM) ----
// The buffer stays the caller's either way.
int pskb_expand_head(sk_buff* skb, int nhead, int ntail, gfp_t gfp);
// A private header with at least headroom bytes in front of the data
// (a growth rounded up to 64 bytes, atomic): 0 or -ENOMEM.
inline int skb_cow(sk_buff* skb, unsigned int headroom)
{
    int delta = int(headroom) - int(skb_headroom(skb));
    if (delta < 0)
        delta = 0;
    if (!delta && !skb_header_cloned(skb))
        return 0;
    return pskb_expand_head(skb, (delta + 63) & ~63, 0, GFP_ATOMIC);
}
int __skb_unclone_keeptruesize(sk_buff* skb, gfp_t gfp);
// A new buffer the caller owns with the headroom, or null; skb stays the
// caller's.
sk_buff* skb_realloc_headroom(sk_buff* skb, unsigned int headroom);
// The buffer, possibly another one, with the headroom; null after freeing
// skb.
sk_buff* skb_expand_head(sk_buff* skb, unsigned int headroom);
int skb_ensure_writable(sk_buff* skb, unsigned int write_len);

// ---- Length changes ----
// The start of the bytes added or of the data left (pulls: null when len
// exceeds the buffer); the buffer stays the caller's, except that __skb_pad
// with free_on_error frees it on failure.
// The failed checks of skb_put and skb_push: fatal, reported with the
// address of the call that failed.
[[noreturn, gnu::noinline, gnu::cold]] void skb_over_panic(sk_buff* skb, unsigned int len);
[[noreturn, gnu::noinline, gnu::cold]] void skb_under_panic(sk_buff* skb, unsigned int len);
// In line: the packet paths take these several times a packet.
inline void* skb_put(sk_buff* skb, unsigned int len)
{
    unsigned char* tmp = skb->tail;
    if (unlikely(skb_is_nonlinear(skb) || len > unsigned(skb->end - skb->tail)))
        skb_over_panic(skb, len);
    skb->tail += len;
    skb->len += len;
    return tmp;
}
void* pskb_put(sk_buff* skb, sk_buff* tail, int len);
inline void* skb_push(sk_buff* skb, unsigned int len)
{
    if (unlikely(len > skb_headroom(skb)))
        skb_under_panic(skb, len);
    skb->data -= len;
    skb->len += len;
    return skb->data;
}
// Puts back a time stamp a fragmenting path saved (and whether it was a
// delivery time on the monotonic clock).
inline void skb_restore_tstamp(sk_buff* skb, s64 tstamp, bool mono)
{
    skb->tstamp = tstamp;
    skb->mono_tstamp = tstamp ? mono : 0;
}
// Takes len bytes of the linear head off the front (len within the head).
inline void __skb_pull(sk_buff* skb, unsigned int len)
{
    skb->len -= len;
    BUG_ON(skb->len < skb->data_len);
    skb->data += len;
}
inline void* skb_pull(sk_buff* skb, unsigned int len)
{
    if (unlikely(len > skb->len))
        return nullptr;
    __skb_pull(skb, len);
    return skb->data;
}
void* skb_pull_data(sk_buff* skb, size_t len);
void skb_trim(sk_buff* skb, unsigned int len);
void* __pskb_pull_tail(sk_buff* skb, int delta);
int ___pskb_trim(sk_buff* skb, unsigned int len);
void skb_condense(sk_buff* skb);
int __skb_pad(sk_buff* skb, int pad, bool free_on_error);
// Logs the buffer's geometry and stops (msg: "skb_over_panic", ...).
[[noreturn]] void skb_panic(sk_buff* skb, unsigned int sz, void* addr, const char msg[]);

// ---- Locked queue operations ----
// Each takes the queue's lock. A queued buffer is the queue's; a dequeued or
// unlinked one is the caller's (null from an empty queue).
void skb_queue_head(sk_buff_head* list, sk_buff* newsk);
void skb_queue_tail(sk_buff_head* list, sk_buff* newsk);
sk_buff* skb_dequeue(sk_buff_head* list);
sk_buff* skb_dequeue_tail(sk_buff_head* list);
void skb_unlink(sk_buff* skb, sk_buff_head* list);
void skb_append(sk_buff* old, sk_buff* newsk, sk_buff_head* list);
// Frees every buffer with the reason, one dequeue (and lock) at a time.
void skb_queue_purge_reason(sk_buff_head* list, skb_drop_reason reason);
// Frees every buffer of a tree queue; the sum of their true sizes.
unsigned int skb_rbtree_purge(rb_root* root);
// ---- Byte access (0 or -EFAULT) ----
// The buffer stays the caller's; an added fragment's page reference becomes
// the buffer's.
int skb_copy_bits(const sk_buff* skb, int offset, void* to, int len);
int skb_store_bits(sk_buff* skb, int offset, const void* from, int len);
void skb_add_rx_frag(sk_buff* skb, int i, page* p, int off, int size, unsigned int truesize);
void skb_coalesce_rx_frag(sk_buff* skb, int i, int size, unsigned int truesize);
void skb_headers_offset_update(sk_buff* skb, int off);

// ---- Checksums ----
// Sums, folded results or 0 / a negative error; the buffer stays the
// caller's (skb_checksum_trimmed: the buffer itself, a trimmed clone the
// caller frees, or null).
__wsum __skb_checksum(const sk_buff* skb, int offset, int len, __wsum csum, const skb_checksum_ops* ops);
__wsum skb_checksum(const sk_buff* skb, int offset, int len, __wsum csum);
__wsum skb_copy_and_csum_bits(const sk_buff* skb, int offset, u8* to, int len);
void skb_copy_and_csum_dev(const sk_buff* skb, u8* to);
u16 __skb_checksum_complete(sk_buff* skb);
u16 __skb_checksum_complete_head(sk_buff* skb, int len);
void* skb_pull_rcsum(sk_buff* skb, unsigned int len);
int pskb_trim_rcsum_slow(sk_buff* skb, unsigned int len);
bool skb_partial_csum_set(sk_buff* skb, u16 start, u16 off);
int skb_checksum_setup(sk_buff* skb, bool recalculate);
sk_buff* skb_checksum_trimmed(sk_buff* skb, unsigned int transport_len, u16 (*skb_chkf)(sk_buff* skb));

// ---- Segmentation ----
// The segments are a new list the caller owns, an error pointer, or null
// when nothing is to be done; the original stays the caller's.
sk_buff* __skb_gso_segment(sk_buff* skb, netdev_features_t features, bool tx_path);
sk_buff* skb_mac_gso_segment(sk_buff* skb, netdev_features_t features);
sk_buff* skb_eth_gso_segment(sk_buff* skb, netdev_features_t features, be16 type);
sk_buff* skb_segment(sk_buff* head_skb, netdev_features_t features);
sk_buff* skb_segment_list(sk_buff* skb, netdev_features_t features, unsigned int offset);
bool skb_gso_validate_network_len(const sk_buff* skb, unsigned int mtu);
// Whether a packet longer than the forwarding mtu that may not be
// fragmented is refused: a reassembled one whose largest fragment
// (max_frag) was already too big is; one the stack lets through regardless
// (ignore_df) and a GSO packet whose segments fit are not.
inline bool skb_forward_too_big(const sk_buff* skb, unsigned int mtu, unsigned int max_frag)
{
    if (max_frag > mtu)
        return true;
    if (skb->ignore_df)
        return false;
    return !(skb_is_gso(skb) && skb_gso_validate_network_len(skb, mtu));
}
bool skb_gso_validate_mac_len(const sk_buff* skb, unsigned int len);
unsigned int skb_gso_transport_seglen(const sk_buff* skb);
int tso_start(sk_buff* skb, tso_t* tso);
void tso_build_hdr(const sk_buff* skb, char* hdr, tso_t* tso, int size, bool is_last);
void tso_build_data(const sk_buff* skb, tso_t* tso, int size);
// One segment of an encapsulated packet's inner segmenter gets its outer
// headers back: outer_hlen bytes pushed (mac_len of link layer, then the
// outer network header), the tunnel header at tunnel_offset. A segment whose
// inner checksum is left to the device first records its inner headers.
inline void skb_gso_restore_outer(sk_buff* skb, u16 mac_len, be16 protocol, unsigned outer_hlen,
                                  unsigned tunnel_offset)
{
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        skb->inner_mac_header = skb->mac_header;
        skb->inner_network_header = skb->network_header;
        skb->inner_transport_header = skb->transport_header;
        skb->encapsulation = 1;
    }
    skb->mac_len = mac_len;
    skb->protocol = protocol;
    skb_push(skb, outer_hlen);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, mac_len);
    skb_set_transport_header(skb, int(tunnel_offset));
}

// ---- Header push and pop (0 or a negative error) ----
// The buffer stays the caller's, except where a call says otherwise.
// The offloaded tag (vlan_proto, vlan_tci) is present when vlan_all is not
// zero; a tag already offloaded is first written into the packet.
int skb_vlan_push(sk_buff* skb, be16 vlan_proto, u16 vlan_tci);
// Removes the outermost tag and offloads the next one, if any.
int skb_vlan_pop(sk_buff* skb);
// Removes the in-packet tag after the Ethernet addresses; data at the mac
// header.
int __skb_vlan_pop(sk_buff* skb, u16* vlan_tci);
// Offloads the tag at data (the link header pulled); the buffer, possibly
// another one, or null after freeing it.
sk_buff* skb_vlan_untag(sk_buff* skb);
int skb_mpls_push(sk_buff* skb, be32 mpls_lse, be16 mpls_proto, int mac_len, bool ethernet);
int skb_mpls_pop(sk_buff* skb, be16 next_proto, int mac_len, bool ethernet);
int skb_mpls_update_lse(sk_buff* skb, be32 mpls_lse);
int skb_mpls_dec_ttl(sk_buff* skb);
int skb_eth_push(sk_buff* skb, const u8* dst, const u8* src);
int skb_eth_pop(sk_buff* skb);
// Rewrites the EtherType of the Ethernet header at eth, keeping a
// CHECKSUM_COMPLETE sum right.
int skb_mod_eth_type(sk_buff* skb, unsigned char* eth, be16 ethertype);

// ---- Splitting, shifting, coalescing and carving ----
// Every buffer passed in stays its owner's; new buffers are the caller's.
// Moves everything after byte len of skb into the empty buffer skb1; a
// fragment that holds byte len is shared by both (one more page reference).
void skb_split(sk_buff* skb, sk_buff* skb1, const u32 len);
// Moves the first shiftlen bytes of skb's fragments to the end of tgt;
// shiftlen, or 0 when it cannot (then tgt is unchanged).
int skb_shift(sk_buff* tgt, sk_buff* skb, int shiftlen);
// Appends from's bytes to to. On true, *fragstolen tells whether from's head
// became a fragment of to (free from with kfree_skb_partial) and
// *delta_truesize how much truesize moved; false leaves both unchanged.
bool skb_try_coalesce(sk_buff* to, sk_buff* from, bool* fragstolen, int* delta_truesize);
// A new buffer with bytes [off, off + to_copy) of skb, sharing its pages and
// frag-list members; null on failure.
sk_buff* pskb_extract(sk_buff* skb, int off, int to_copy, gfp_t gfp);
// Makes every part of skb privately writable and the chain's last buffer
// (*trailer) able to take tailbits more bytes; the number of buffers in the
// chain, or -ENOMEM.
int skb_cow_data(sk_buff* skb, int tailbits, sk_buff** trailer);
// Fills to with len bytes of from: hlen bytes copied, the rest referenced;
// 0, -ENOMEM or -EFAULT. hlen comes from skb_zerocopy_headlen(from).
int skb_zerocopy(sk_buff* to, sk_buff* from, int len, int hlen);
unsigned int skb_zerocopy_headlen(const sk_buff* from);
ORVEK_C_END

// ---- Queues ---------------------------------------------------------------------
// The unlocked forms (the caller holds the queue's lock or owns the queue):
// a queued buffer is the queue's, a dequeued one the caller's (null from an
// empty queue).
inline sk_buff* skb_queue_as_skb(const sk_buff_head* list)
{
    return reinterpret_cast<sk_buff*>(const_cast<sk_buff_head*>(list));
}
inline void __skb_queue_head_init(sk_buff_head* list)
{
    list->prev = list->next = skb_queue_as_skb(list);
    list->qlen = 0;
}
inline void skb_queue_head_init(sk_buff_head* list)
{
    spin_lock_init(&list->lock);
    __skb_queue_head_init(list);
}
inline bool skb_queue_empty(const sk_buff_head* list) { return list->next == skb_queue_as_skb(list); }
// Takes a buffer off the plain list (skb->list) it is on and leaves its
// links empty.
inline void skb_list_del_init(sk_buff* skb)
{
    list_del(&skb->list);
    skb->next = nullptr;
}
// The same read without the queue's lock, for a test that may race.
inline bool skb_queue_empty_lockless(const sk_buff_head* list)
{
    return READ_ONCE(list->next) == skb_queue_as_skb(list);
}
inline u32 skb_queue_len(const sk_buff_head* list) { return list->qlen; }
// Buffers kept in a red-black tree by their rbnode (TCP's retransmit and
// out-of-order queues, the fragment queues); null for an empty tree or the end.
inline sk_buff* rb_to_skb(rb_node* n) { return n ? container_of(n, sk_buff, rbnode) : nullptr; }
inline sk_buff* skb_rb_first(const rb_root* root) { return rb_to_skb(rb_first(root)); }
inline sk_buff* skb_rb_last(const rb_root* root) { return rb_to_skb(rb_last(root)); }
inline sk_buff* skb_rb_next(const sk_buff* skb) { return rb_to_skb(rb_next(&skb->rbnode)); }

inline sk_buff* skb_peek(const sk_buff_head* list)
{
    sk_buff* skb = list->next;
    return skb == skb_queue_as_skb(list) ? nullptr : skb;
}
inline sk_buff* skb_peek_tail(const sk_buff_head* list)
{
    sk_buff* skb = list->prev;
    return skb == skb_queue_as_skb(list) ? nullptr : skb;
}
inline bool skb_queue_is_last(const sk_buff_head* list, const sk_buff* skb)
{
    return skb->next == skb_queue_as_skb(list);
}
inline void __skb_insert(sk_buff* newsk, sk_buff* prev, sk_buff* next, sk_buff_head* list)
{
    newsk->next = next;
    newsk->prev = prev;
    next->prev = newsk;
    prev->next = newsk;
    list->qlen++;
}
inline void __skb_queue_after(sk_buff_head* list, sk_buff* prev, sk_buff* newsk)
{
    __skb_insert(newsk, prev, prev->next, list);
}
inline void __skb_queue_before(sk_buff_head* list, sk_buff* next, sk_buff* newsk)
{
    __skb_insert(newsk, next->prev, next, list);
}
inline void __skb_queue_head(sk_buff_head* list, sk_buff* newsk)
{
    __skb_queue_after(list, skb_queue_as_skb(list), newsk);
}
inline void __skb_queue_tail(sk_buff_head* list, sk_buff* newsk)
{
    __skb_queue_before(list, skb_queue_as_skb(list), newsk);
}
inline void __skb_unlink(sk_buff* skb, sk_buff_head* list)
{
    list->qlen--;
    sk_buff* next = skb->next;
    sk_buff* prev = skb->prev;
    skb->next = skb->prev = nullptr;
    next->prev = prev;
    prev->next = next;
}
inline sk_buff* __skb_dequeue(sk_buff_head* list)
{
    sk_buff* skb = skb_peek(list);
    if (skb)
        __skb_unlink(skb, list);
    return skb;
}
inline sk_buff* __skb_dequeue_tail(sk_buff_head* list)
{
    sk_buff* skb = skb_peek_tail(list);
    if (skb)
        __skb_unlink(skb, list);
    return skb;
}
// Links every buffer of list between prev and next of head; list is left
// empty.
inline void __skb_queue_splice_init(sk_buff_head* list, sk_buff* prev, sk_buff* next, sk_buff_head* head)
{
    if (skb_queue_empty(list))
        return;
    sk_buff* first = list->next;
    sk_buff* last = list->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
    head->qlen += list->qlen;
    __skb_queue_head_init(list);
}
// Moves every buffer of list to the front of head; list is left empty.
inline void skb_queue_splice_init(sk_buff_head* list, sk_buff_head* head)
{
    __skb_queue_splice_init(list, skb_queue_as_skb(head), head->next, head);
}
// Moves every buffer of list to the back of head; list is left empty.
inline void skb_queue_splice_tail_init(sk_buff_head* list, sk_buff_head* head)
{
    __skb_queue_splice_init(list, head->prev, skb_queue_as_skb(head), head);
}

// The receive queue a frame came from (stored as index + 1, 0: none).
inline void skb_record_rx_queue(sk_buff* skb, u16 rx_queue) { skb->queue_mapping = u16(rx_queue + 1); }
inline bool skb_rx_queue_recorded(const sk_buff* skb) { return skb->queue_mapping != 0; }
inline u16 skb_get_rx_queue(const sk_buff* skb) { return u16(skb->queue_mapping - 1); }

// ---- Flow hash ----
// The buffer stays the caller's; the hash is stored in it.
ORVEK_C_BEGIN
// Computes and stores the frame's software flow hash from its headers.
void __skb_get_hash(sk_buff* skb);
ORVEK_C_END
// The frame's flow hash, computed on first use.
inline u32 skb_get_hash(sk_buff* skb)
{
    if (!skb->l4_hash && !skb->sw_hash)
        __skb_get_hash(skb);
    return skb->hash;
}
// The hash as the device or an earlier computation left it.
inline u32 skb_get_hash_raw(const sk_buff* skb) { return skb->hash; }
// A hash the device computed (a receive-side-scaling value).
inline void skb_set_hash(sk_buff* skb, u32 hash, bool is_l4)
{
    skb->l4_hash = is_l4;
    skb->sw_hash = 0;
    skb->hash = hash;
}

// ---- Convenience forms -----------------------------------------------------------
// The forms above with the common arguments, under the same contracts.

inline sk_buff* alloc_skb(unsigned int size, gfp_t gfp) { return __alloc_skb(size, gfp, 0, NUMA_NO_NODE); }
inline sk_buff* alloc_skb_fclone(unsigned int size, gfp_t gfp)
{
    return __alloc_skb(size, gfp, ALLOC_SKB_FCLONE, NUMA_NO_NODE);
}
inline sk_buff* netdev_alloc_skb(net_device* dev, unsigned int length)
{
    return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}
// A receive buffer whose IP header will be 4-byte aligned behind a 14-byte
// link header, unless dev asks for no alignment (IFF_NO_IP_ALIGN).
sk_buff* __netdev_alloc_skb_ip_align(net_device* dev, unsigned int length, gfp_t gfp);
inline void kfree_skb(sk_buff* skb) { kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED); }
inline void consume_skb(sk_buff* skb) { kfree_skb_reason(skb, SKB_CONSUMED); }
inline void kfree_skb_list(sk_buff* segs) { kfree_skb_list_reason(segs, SKB_DROP_REASON_NOT_SPECIFIED); }
inline sk_buff* skb_get(sk_buff* skb)
{
    refcount_inc(&skb->users);
    return skb;
}
inline sk_buff* pskb_copy(sk_buff* skb, gfp_t gfp) { return __pskb_copy_fclone(skb, int(skb_headroom(skb)), gfp, false); }
inline int skb_unclone(sk_buff* skb, gfp_t gfp) { return skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, gfp) : 0; }
inline bool pskb_may_pull(sk_buff* skb, unsigned int len)
{
    if (likely(len <= skb_headlen(skb)))
        return true;
    if (unlikely(len > skb->len))
        return false;
    return __pskb_pull_tail(skb, int(len - skb_headlen(skb))) != nullptr;
}
// Pulls len bytes off the front, making them linear first; null when the
// packet is shorter or the pull fails.
inline void* pskb_pull(sk_buff* skb, unsigned int len)
{
    if (unlikely(len > skb->len))
        return nullptr;
    if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, int(len - skb_headlen(skb))))
        return nullptr;
    skb->len -= len;
    skb->data += len;
    return skb->data;
}
inline int pskb_trim(sk_buff* skb, unsigned int len)
{
    if (len >= skb->len)
        return 0;
    if (skb->data_len)
        return ___pskb_trim(skb, len);
    skb->len = len;
    skb->tail = skb->data + len;
    return 0;
}
inline int skb_linearize(sk_buff* skb)
{
    return skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, int(skb->data_len)) ? -12 : 0;
}
inline int pskb_trim_rcsum(sk_buff* skb, unsigned int len)
{
    return len >= skb->len ? 0 : pskb_trim_rcsum_slow(skb, len);
}
inline void skb_ext_put(sk_buff* skb)
{
    if (skb->active_extensions)
        __skb_ext_put(skb->extensions);
}
inline void skb_ext_del(sk_buff* skb, skb_ext_id id)
{
    if (skb_ext_exist(skb, id))
        __skb_ext_del(skb, id);
}
inline void* skb_ext_find(const sk_buff* skb, skb_ext_id id)
{
    if (!skb_ext_exist(skb, id))
        return nullptr;
    return reinterpret_cast<char*>(skb->extensions) + skb->extensions->offset[id] * 8;
}
inline void skb_queue_purge(sk_buff_head* list) { skb_queue_purge_reason(list, SKB_DROP_REASON_QUEUE_PURGE); }
inline u16 csum_fold(__wsum sum) { return u16(~csum_fold16(sum)); }
inline __wsum csum_sub(__wsum csum, __wsum addend) { return csum_add(csum, ~addend); }
inline __wsum csum_block_sub(__wsum csum, __wsum csum2, int offset) { return csum_block_add(csum, ~csum2, size_t(offset)); }
// 16-bit one's-complement arithmetic on raw header fields (the sum does
// not depend on byte order).
inline u16 csum16_add(u16 csum, u16 addend)
{
    u16 res = u16(csum + addend);
    return u16(res + (res < addend));
}
inline u16 csum16_sub(u16 csum, u16 addend) { return csum16_add(csum, u16(~addend)); }
// Updates a header checksum (such as the IPv4 header's) for a 32-bit value
// of the header changed from `from` to `to`.
inline void csum_replace4(u16* check, be32 from, be32 to)
{
    __wsum f = be32_to_cpu(from), t = be32_to_cpu(to);
    __wsum sum = csum_add(csum_sub(u16(~be16_to_cpu(be16(*check))), f), t);
    *check = u16(cpu_to_be16(csum_fold(sum)));
}

// ---- Segmentation helpers (udp_offload.cpp) ----

// Bytes of the head and its page fragments (the frag list not counted).
inline unsigned skb_pagelen(const sk_buff* skb)
{
    unsigned len = skb_headlen(skb);
    for (unsigned i = 0; i < skb_shinfo(skb)->nr_frags; i++)
        len += skb_frag_size(&skb_shinfo(skb)->frags[i]);
    return len;
}
// Starts a segment's software checksum over again from res at its
// checksum start (not for remote checksum offload).
inline void gso_reset_checksum(sk_buff* skb, __wsum res)
{
    if (skb->remote_csum_offload)
        return;
    SKB_GSO_CB(skb)->csum = res;
    SKB_GSO_CB(skb)->csum_start = skb->csum_start;
}
// Whether the device takes the buffer's segmentation type itself (a frag
// list only when it takes frag lists).
inline bool skb_gso_ok(const sk_buff* skb, netdev_features_t features)
{
    return net_gso_ok(features, skb_shinfo(skb)->gso_type) &&
           (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST));
}
ORVEK_C_BEGIN
// Completes the checksum of a segment from its transport header up to the
// GSO state's start, records res as the new partial sum; the folded sum.
u16 gso_make_checksum(sk_buff* skb, __wsum res);
ORVEK_C_END

}  // namespace orvek
