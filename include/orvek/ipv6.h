// The IPv6 layer as other code sees it: the fixed header and the extension
// headers on the wire, address helpers, the per-packet control block, the
// protocol and offload tables, receive and local delivery, local output,
// output route lookup, datagram assembly (corking), fragmentation,
// forwarding, reassembly, extension-header processing on receive and send,
// header walking and the IPv6 segmentation and receive-offload callbacks.
//
// Locking: receive and forwarding run in softirq context under RCU; the
// protocol and offload tables are written only by compare-and-exchange and
// read without locks. Corked datagrams are assembled under the caller's
// socket lock. Transmit options (ipv6_txoptions) are replaced whole and
// freed after an RCU grace period.
#pragma once

#include <orvek/byteorder.h>
#include <orvek/compiler.h>
#include <orvek/flow.h>
#include <orvek/in6.h>
#include <orvek/netdev_features.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/skbuff.h>
#include <orvek/types.h>

namespace orvek {

struct dst_entry;
struct inet_cork_full;
struct ipv6_send_cookie;
struct list_head;
struct net;
struct net_device;
struct net_offload;
struct packet_type;
struct sock;
struct timer;

// ---- The fixed header ----

struct ipv6hdr {
    u8 version_prio;  // version in the high nibble, traffic-class high bits in the low one
    u8 flow_lbl[3];
    be16 payload_len;
    u8 nexthdr;
    u8 hop_limit;
    in6_addr saddr;
    in6_addr daddr;
};
static_assert(sizeof(ipv6hdr) == 40);

constexpr unsigned IPV6_MIN_MTU = 1280;
// The largest payload length field and the largest MTU the layer considers.
constexpr unsigned IPV6_MAXPLEN = 65535;
constexpr unsigned IP6_MAX_MTU = 65535 + 40;
// The flow-information word: traffic class and label, and the label alone.
constexpr u32 IPV6_FLOWINFO_MASK = 0x0fffffff;
constexpr u32 IPV6_FLOWLABEL_MASK = 0x000fffff;
constexpr u32 IPV6_FLOWLABEL_STATELESS_FLAG = 0x00080000;
constexpr u32 IPV6_TCLASS_MASK = IPV6_FLOWINFO_MASK & ~IPV6_FLOWLABEL_MASK;
constexpr unsigned IPV6_TCLASS_SHIFT = 20;

inline unsigned ipv6_version(const ipv6hdr* h) { return h->version_prio >> 4; }
inline ipv6hdr* ipv6_hdr(const sk_buff* skb) { return reinterpret_cast<ipv6hdr*>(skb_network_header(skb)); }
// The first 32-bit word of the header, less the version.
inline be32 ip6_flowinfo(const ipv6hdr* hdr) { return cpu_to_be32(get_unaligned_be32(hdr) & IPV6_FLOWINFO_MASK); }
inline be32 ipv6_hdr_flowlabel(const ipv6hdr* hdr) { return cpu_to_be32(get_unaligned_be32(hdr) & IPV6_FLOWLABEL_MASK); }
inline u8 ipv6_get_dsfield(const ipv6hdr* hdr) { return u8(get_unaligned_be32(hdr) >> IPV6_TCLASS_SHIFT); }
inline u8 ip6_tclass(be32 flowinfo) { return u8((be32_to_cpu(flowinfo) & IPV6_TCLASS_MASK) >> IPV6_TCLASS_SHIFT); }
inline be32 ip6_make_flowinfo(unsigned int tclass, be32 flowlabel)
{
    return cpu_to_be32((tclass << IPV6_TCLASS_SHIFT) | be32_to_cpu(flowlabel));
}
// Writes version 6, the traffic class and label of flowinfo.
inline void ip6_flow_hdr(ipv6hdr* hdr, unsigned int tclass, be32 flowlabel)
{
    put_unaligned_be32(0x60000000u | (tclass << IPV6_TCLASS_SHIFT) | (be32_to_cpu(flowlabel) & IPV6_FLOWLABEL_MASK),
                       hdr);
}

// ---- Next-header values and extension headers ----

constexpr u8 NEXTHDR_HOP = 0;
constexpr u8 NEXTHDR_IPV4 = 4;
constexpr u8 NEXTHDR_TCP = 6;
constexpr u8 NEXTHDR_UDP = 17;
constexpr u8 NEXTHDR_IPV6 = 41;
constexpr u8 NEXTHDR_ROUTING = 43;
constexpr u8 NEXTHDR_FRAGMENT = 44;
constexpr u8 NEXTHDR_GRE = 47;
constexpr u8 NEXTHDR_ESP = 50;
constexpr u8 NEXTHDR_AUTH = 51;
constexpr u8 NEXTHDR_ICMP = 58;
constexpr u8 NEXTHDR_NONE = 59;
constexpr u8 NEXTHDR_DEST = 60;
constexpr u8 NEXTHDR_MOBILITY = 135;
constexpr u8 NEXTHDR_UDPLITE = 136;

// The generic form of hop-by-hop and destination-options headers: the
// length counts 8-byte units beyond the first 8.
struct ipv6_opt_hdr {
    u8 nexthdr;
    u8 hdrlen;
};
static_assert(sizeof(ipv6_opt_hdr) == 2);
inline unsigned ipv6_optlen(const ipv6_opt_hdr* h) { return (h->hdrlen + 1u) << 3; }
inline unsigned ipv6_authlen(const ipv6_opt_hdr* h) { return (h->hdrlen + 2u) << 2; }

// The common part of every routing header.
struct ipv6_rt_hdr {
    u8 nexthdr;
    u8 hdrlen;
    u8 type;
    u8 segments_left;
};
static_assert(sizeof(ipv6_rt_hdr) == 4);

// Routing types.
constexpr u8 IPV6_SRCRT_TYPE_0 = 0;
constexpr u8 IPV6_SRCRT_TYPE_2 = 2;
constexpr u8 IPV6_SRCRT_TYPE_3 = 3;  // RPL source routing
constexpr u8 IPV6_SRCRT_TYPE_4 = 4;  // segment routing

// Routing types 0 to 2: four reserved bytes, then the addresses.
struct rt0_hdr {
    ipv6_rt_hdr rt_hdr;
    u32 reserved;
    in6_addr addr[];
};
static_assert(sizeof(rt0_hdr) == 8);

// The fragment header: offset in 8-byte units in the upper 13 bits.
struct frag_hdr {
    u8 nexthdr;
    u8 reserved;
    be16 frag_off;
    be32 identification;
};
static_assert(sizeof(frag_hdr) == 8);
constexpr u16 IP6_MF = 0x0001;
constexpr u16 IP6_OFFSET = 0xfff8;

// The hop-by-hop header of a jumbogram: one jumbo payload option.
struct hop_jumbo_hdr {
    u8 nexthdr;
    u8 hdrlen;
    u8 tlv_type;
    u8 tlv_len;
    be32 jumbo_payload_len;
};
static_assert(sizeof(hop_jumbo_hdr) == 8);

// Option types of hop-by-hop and destination-options headers.
constexpr u8 IPV6_TLV_PAD1 = 0;
constexpr u8 IPV6_TLV_PADN = 1;
constexpr u8 IPV6_TLV_ROUTERALERT = 5;
constexpr u8 IPV6_TLV_CALIPSO = 7;
constexpr u8 IPV6_TLV_IOAM = 49;
constexpr u8 IPV6_TLV_JUMBO = 194;

// Whether a next-header value names one of the six extension headers the
// walkers know (hop-by-hop, routing, fragment, authentication, none,
// destination options).
constexpr bool ipv6_ext_hdr(u8 nexthdr)
{
    return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
           nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

// ---- Addresses ----

ORVEK_C_BEGIN
extern const in6_addr in6addr_any;
extern const in6_addr in6addr_loopback;
extern const in6_addr in6addr_linklocal_allnodes;
extern const in6_addr in6addr_linklocal_allrouters;
extern const in6_addr in6addr_interfacelocal_allnodes;
extern const in6_addr in6addr_interfacelocal_allrouters;
extern const in6_addr in6addr_sitelocal_allrouters;
ORVEK_C_END

inline bool ipv6_addr_equal(const in6_addr* a, const in6_addr* b)
{
    return ((u32(a->s6_addr32[0]) ^ u32(b->s6_addr32[0])) | (u32(a->s6_addr32[1]) ^ u32(b->s6_addr32[1])) |
            (u32(a->s6_addr32[2]) ^ u32(b->s6_addr32[2])) | (u32(a->s6_addr32[3]) ^ u32(b->s6_addr32[3]))) == 0;
}
inline bool ipv6_addr_any(const in6_addr* a)
{
    return (u32(a->s6_addr32[0]) | u32(a->s6_addr32[1]) | u32(a->s6_addr32[2]) | u32(a->s6_addr32[3])) == 0;
}
inline bool ipv6_addr_loopback(const in6_addr* a)
{
    return (u32(a->s6_addr32[0]) | u32(a->s6_addr32[1]) | u32(a->s6_addr32[2]) |
            (u32(a->s6_addr32[3]) ^ u32(cpu_to_be32(1)))) == 0;
}
inline bool ipv6_addr_is_multicast(const in6_addr* a) { return a->s6_addr[0] == 0xff; }
// The scope nibble of a multicast address.
inline unsigned ipv6_addr_mc_scope(const in6_addr* a) { return a->s6_addr[1] & 0x0f; }
// ::ffff:a.b.c.d
inline bool ipv6_addr_v4mapped(const in6_addr* a)
{
    return (u32(a->s6_addr32[0]) | u32(a->s6_addr32[1]) | (u32(a->s6_addr32[2]) ^ u32(cpu_to_be32(0x0000ffff)))) == 0;
}
inline bool ipv6_addr_v4mapped_any(const in6_addr* a) { return ipv6_addr_v4mapped(a) && u32(a->s6_addr32[3]) == 0; }
inline bool ipv6_addr_linklocal(const in6_addr* a) { return a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0x80; }
inline void ipv6_addr_set_v4mapped(be32 addr, in6_addr* v4mapped)
{
    v4mapped->s6_addr32[0] = be32{};
    v4mapped->s6_addr32[1] = be32{};
    v4mapped->s6_addr32[2] = cpu_to_be32(0x0000ffff);
    v4mapped->s6_addr32[3] = addr;
}
// Whether the first plen bits of a1 and a2 agree.
inline bool ipv6_prefix_equal(const in6_addr* a1, const in6_addr* a2, unsigned int plen)
{
    unsigned int bytes = plen >> 3, bits = plen & 7;
    for (unsigned int i = 0; i < bytes; i++)
        if (a1->s6_addr[i] != a2->s6_addr[i])
            return false;
    if (bits)
        return ((a1->s6_addr[bytes] ^ a2->s6_addr[bytes]) & (0xff00 >> bits)) == 0;
    return true;
}
// The number of leading bits a1 and a2 share (128 when equal).
inline int ipv6_addr_diff(const in6_addr* a1, const in6_addr* a2)
{
    for (int i = 0; i < 16; i++) {
        unsigned int x = unsigned(a1->s6_addr[i] ^ a2->s6_addr[i]);
        if (x)
            return i * 8 + __builtin_clz(x) - 24;
    }
    return 128;
}
// pfx = addr with the bits past plen cleared.
inline void ipv6_addr_prefix(in6_addr* pfx, const in6_addr* addr, int plen)
{
    int bytes = plen >> 3, bits = plen & 7;
    *pfx = in6_addr{};
    for (int i = 0; i < bytes && i < 16; i++)
        pfx->s6_addr[i] = addr->s6_addr[i];
    if (bits && bytes < 16)
        pfx->s6_addr[bytes] = u8(addr->s6_addr[bytes] & (0xff00 >> bits));
}
// The solicited-node group ff02::1:ffXX:XXXX of addr.
inline void addrconf_addr_solict_mult(const in6_addr* addr, in6_addr* solicited)
{
    *solicited = in6_addr{};
    solicited->s6_addr[0] = 0xff;
    solicited->s6_addr[1] = 0x02;
    solicited->s6_addr[11] = 0x01;
    solicited->s6_addr[12] = 0xff;
    solicited->s6_addr[13] = addr->s6_addr[13];
    solicited->s6_addr[14] = addr->s6_addr[14];
    solicited->s6_addr[15] = addr->s6_addr[15];
}

// ---- The control block ----

// The IPv6 state of a packet in skb->cb while it is in the IPv6 layer;
// receive clears its first 24 bytes. Offsets count from the network header.
struct inet6_skb_parm {
    int iif;      // arrival interface (the L3 slave's when IP6SKB_L3SLAVE)
    be16 ra;      // router-alert value, valid with IP6SKB_ROUTERALERT
    u16 dst0;     // destination options before a routing header
    u16 srcrt;    // routing header
    u16 dst1;     // last destination options
    u16 lastopt;  // last option header parsed
    u16 nhoff;    // the next-header byte naming the header at the transport position
    u16 flags;    // IP6SKB_*
    u16 frag_max_size;  // largest fragment of a reassembled packet, else 0
    u16 srhoff;   // segment-routing header
};
static_assert(sizeof(inet6_skb_parm) == 24 && sizeof(inet6_skb_parm) <= sizeof(sk_buff::cb));

constexpr u16 IP6SKB_XFRM_TRANSFORMED = 0x0001, IP6SKB_FORWARDED = 0x0002, IP6SKB_REROUTED = 0x0004,
              IP6SKB_ROUTERALERT = 0x0008, IP6SKB_FRAGMENTED = 0x0010, IP6SKB_HOPBYHOP = 0x0020,
              IP6SKB_L3SLAVE = 0x0040, IP6SKB_JUMBOGRAM = 0x0080, IP6SKB_SEG6 = 0x0100,
              IP6SKB_FAKEJUMBO = 0x0200, IP6SKB_MULTIPATH = 0x0400;

inline inet6_skb_parm* IP6CB(const sk_buff* skb)
{
    return reinterpret_cast<inet6_skb_parm*>(const_cast<char*>(skb->cb));
}

// The interface a packet arrived on (for one that came through an L3
// slave device, the master's) and that slave, or 0.
inline int inet6_iif(const sk_buff* skb)
{
    return (IP6CB(skb)->flags & IP6SKB_L3SLAVE) ? skb->iif : IP6CB(skb)->iif;
}
inline int inet6_sdif(const sk_buff* skb) { return (IP6CB(skb)->flags & IP6SKB_L3SLAVE) ? IP6CB(skb)->iif : 0; }

// ---- Protocol and offload tables ----

// The receive record of one upper protocol or extension header; constant,
// owned by its registrar. A handler result above 0 continues the walk (for
// FINAL protocols it is the next-header value to resubmit to), 0 means
// taken, below 0 consumed with an error.
struct inet6_protocol {
    int (*handler)(sk_buff* skb);
    int (*err_handler)(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info);
    unsigned int flags;  // INET6_PROTO_*
};
constexpr unsigned INET6_PROTO_NOPOLICY = 0x1, INET6_PROTO_FINAL = 0x2;
// net_offload::flags: an extension header the GSO and GRO walkers step over.
constexpr unsigned INET6_PROTO_GSO_EXTHDR = 0x1;

ORVEK_C_BEGIN
// By next-header value, read under RCU.
extern const inet6_protocol* inet6_protos[256];
extern const net_offload* inet6_offloads[256];
// Registers (or withdraws) the record of a next-header value: 0, or -1 when
// the slot is taken (or holds another record). Removal waits for a network
// grace period in both cases.
int inet6_add_protocol(const inet6_protocol* prot, unsigned char protocol);
int inet6_del_protocol(const inet6_protocol* prot, unsigned char protocol);
int inet6_add_offload(const net_offload* prot, unsigned char protocol);
int inet6_del_offload(const net_offload* prot, unsigned char protocol);
// The receive records of routing (43), destination options (60) and no
// next header (59), in that order, undone in reverse on failure: 0 or -1.
int ipv6_exthdrs_init();
void ipv6_exthdrs_exit();
// The offload records of routing and destination options: 0 or -1.
int ipv6_exthdrs_offload_init();
// Boot: TCP's offload, the extension-header offloads, the IPv6 packet
// offload and the tunnel offloads. Always 0.
int ipv6_offload_init();

// ---- Receive and local delivery ----
// 1 when the header checks dropped the packet, else the hook's or the
// route input's value.
int ipv6_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
void ipv6_list_rcv(list_head* head, packet_type* pt, net_device* orig_dev);
int ip6_rcv_finish(struct net* net, struct sock* sk, sk_buff* skb);
// The input functions of local and multicast routes.
int ip6_input(sk_buff* skb);
int ip6_mc_input(sk_buff* skb);
// Walks the next headers from nexthdr (final: a FINAL protocol was already
// reached, resubmit there).
void ip6_protocol_deliver_rcu(struct net* net, sk_buff* skb, int nexthdr, bool have_final);

// ---- Local output ----
// Builds the header of a connected socket's packet and sends it: 0, a
// positive verdict value, or a negative error.
int ip6_xmit(const struct sock* sk, sk_buff* skb, flowi6* fl6, u32 mark, struct ipv6_txoptions* opt, int tclass,
             u32 priority);
// 1: go on to dst_output; else the verdict (0 when the packet was taken).
int __ip6_local_out(struct net* net, struct sock* sk, sk_buff* skb);
int ip6_local_out(struct net* net, struct sock* sk, sk_buff* skb);
// The output function of IPv6 unicast and multicast routes.
int ip6_output(struct net* net, struct sock* sk, sk_buff* skb);
int ip6_finish_output(struct net* net, struct sock* sk, sk_buff* skb);
int ip6_finish_output2(struct net* net, struct sock* sk, sk_buff* skb);
// The route's hop-limit metric, else its device's "hop_limit", else the
// namespace's all-devices value.
int ip6_dst_hoplimit(dst_entry* dst);
// Whether automatic flow labels apply to a socket's packets (np may be null).
bool ip6_autoflowlabel(struct net* net, const struct ipv6_sock_info* np);

// ---- Output route lookup ----
// 0 with a referenced route in *dst, or a negative error with *dst null.
int ip6_dst_lookup(struct net* net, struct sock* sk, dst_entry** dst, flowi6* fl6);
// A route (an IPsec bundle when a policy applies) or an error pointer.
dst_entry* ip6_dst_lookup_flow(struct net* net, const struct sock* sk, flowi6* fl6, const in6_addr* final_dst);
// Through the socket's cached route when it still fits the flow.
dst_entry* ip6_sk_dst_lookup_flow(struct sock* sk, flowi6* fl6, const in6_addr* final_dst, bool connected);
ORVEK_C_END

// ---- Transmit options ----

// The sticky or per-send extension headers of a socket: one allocation
// holding the record and the header copies it points to. Replaced whole;
// the last reference frees it after an RCU grace period.
struct ipv6_txoptions {
    refcount_t refcnt;
    int tot_len;     // bytes of the allocation
    u16 opt_flen;    // fragmentable part: dst1opt
    u16 opt_nflen;   // unfragmentable part: hopopt, dst0opt, srcrt
    ipv6_opt_hdr* hopopt;
    ipv6_opt_hdr* dst0opt;  // destination options before the routing header
    ipv6_rt_hdr* srcrt;
    ipv6_opt_hdr* dst1opt;
    rcu_head rcu;
};
static_assert(sizeof(ipv6_txoptions) == 36);

// Drops one reference; the last frees the record after a grace period.
inline void txopt_put(ipv6_txoptions* opt)
{
    if (opt && refcount_dec_and_test(&opt->refcnt))
        kfree_rcu(opt, rcu);
}

// The kinds of ipv6_renew_options (the RFC 3542 option numbers).
constexpr int IPV6_OPT_KIND_HOPOPTS = 54, IPV6_OPT_KIND_RTHDRDSTOPTS = 55, IPV6_OPT_KIND_RTHDR = 57,
              IPV6_OPT_KIND_DSTOPTS = 59;

// The IPv6 half of a cork: the options copy, hop limit and traffic class.
struct inet6_cork {
    ipv6_txoptions* opt;
    u8 hop_limit;
    u8 tclass;
};

// ---- Fragmentation ----

// The fast path's iterator over a packet's fragment list.
struct ip6_fraglist_iter {
    ipv6hdr* tmp_hdr;  // owned copy of the unfragmentable headers
    sk_buff* frag;
    int offset;
    unsigned int hlen;
    be32 frag_id;
    u8 nexthdr;
};

// The slow path's cutting state.
struct ip6_frag_state {
    u8* prevhdr;
    unsigned int hlen;
    unsigned int mtu;
    unsigned int left;
    int offset;
    int ptr;
    int hroom;
    int troom;
    be32 frag_id;
    u8 nexthdr;
};

// Flags of ipv6_find_hdr.
constexpr int IP6_FH_F_FRAG = 0x1, IP6_FH_F_AUTH = 0x2, IP6_FH_F_SKIP_RH = 0x4;

using ip6_output_fn = int (*)(struct net* net, struct sock* sk, sk_buff* skb);
using ip6_getfrag_fn = int (*)(void* from, char* to, int offset, int len, int odd, sk_buff* skb);

ORVEK_C_BEGIN
// ---- Datagram assembly and corking ----
int ip6_append_data(struct sock* sk, ip6_getfrag_fn getfrag, void* from, size_t length, int transhdrlen,
                    ipv6_send_cookie* ipc6, flowi6* fl6, struct rt6_info* rt, unsigned int flags);
int ip6_push_pending_frames(struct sock* sk);
void ip6_flush_pending_frames(struct sock* sk);
// A packet ready for ip6_send_skb, null for MSG_PROBE, or an error pointer.
sk_buff* ip6_make_skb(struct sock* sk, ip6_getfrag_fn getfrag, void* from, size_t length, int transhdrlen,
                      ipv6_send_cookie* ipc6, struct rt6_info* rt, unsigned int flags, inet_cork_full* cork);
// Joins a queue built by the append core into one packet with its header.
sk_buff* __ip6_make_skb(struct sock* sk, sk_buff_head* queue, inet_cork_full* cork, inet6_cork* v6_cork);
int ip6_send_skb(sk_buff* skb);
// 0, -EINVAL or -ENOBUFS; the route is stored in the cork first.
int ip6_setup_cork(struct sock* sk, inet_cork_full* cork, inet6_cork* v6_cork, ipv6_send_cookie* ipc6,
                   struct rt6_info* rt);
void ip6_cork_release(inet_cork_full* cork, inet6_cork* v6_cork);
// The label (low 20 bits) a packet of the flow carries: the given one, or
// with automatic labels on (autolabel, or "auto_flowlabels" 3) and none
// given, one made from the packet's flow hash (computed from the flow and
// stored when the packet has none).
be32 ip6_make_flowlabel(struct net* net, sk_buff* skb, be32 flowlabel, bool autolabel, const flowi6* fl6);

// ---- Fragmentation ----
// Consumes the packet in every case: 0 or a negative error.
int ip6_fragment(struct net* net, struct sock* sk, sk_buff* skb, ip6_output_fn output);
// The MTU a routed packet is cut at: its full socket's device MTU (less a
// redirecting tunnel's head room) in path-MTU mode probe or above outside
// a nested transmit, else the route's MTU.
unsigned int ip6_skb_dst_mtu(const sk_buff* skb);
// The length of the unfragmentable part and, in *nexthdr, the byte that
// names what follows it; -EINVAL for a malformed chain.
int ip6_find_1stfragopt(sk_buff* skb, u8** nexthdr);
// A random identification, never 0.
be32 ipv6_select_ident(struct net* net, const in6_addr* daddr, const in6_addr* saddr);
// The same for a packet being forwarded; 0 when its addresses cannot be read.
be32 ipv6_proxy_select_ident(struct net* net, sk_buff* skb);
int ip6_fraglist_init(sk_buff* skb, unsigned int hlen, u8* prevhdr, u8 nexthdr, be32 frag_id,
                      ip6_fraglist_iter* iter);
void ip6_fraglist_prepare(sk_buff* skb, ip6_fraglist_iter* iter);
void ip6_frag_init(sk_buff* skb, unsigned int hlen, unsigned int mtu, unsigned short needed_tailroom, int hdr_room,
                   u8* prevhdr, u8 nexthdr, be32 frag_id, ip6_frag_state* state);
// The next fragment or an -ENOMEM error pointer.
sk_buff* ip6_frag_next(sk_buff* skb, ip6_frag_state* state);
void ip6_copy_metadata(sk_buff* to, sk_buff* from);

// ---- Forwarding ----
int ip6_forward(sk_buff* skb);
int ip6_forward_finish(struct net* net, struct sock* sk, sk_buff* skb);

// ---- Reassembly ----
// 1: reassembled or atomic, the walk continues at nhoff; -1 consumed with
// an error; -EINPROGRESS queued.
int ipv6_frag_rcv(sk_buff* skb);
void ip6_frag_expire(timer* t);
int ipv6_frag_init();
void ipv6_frag_exit();
// The namespace's fragment directory with its sysctls; 0 or -ENOMEM.
int ipv6_frags_init_net(struct net* net);
void ipv6_frags_pre_exit_net(struct net* net);
void ipv6_frags_exit_net(struct net* net);

// ---- Extension headers on receive ----
// 1 accepted; -1 the packet was consumed.
int ipv6_parse_hopopts(sk_buff* skb);
int ipv6_destopt_rcv(sk_buff* skb);
int ipv6_rthdr_rcv(sk_buff* skb);
// True when every option was accepted; false when the packet was consumed.
bool ip6_parse_tlv(bool hopbyhop, sk_buff* skb, int max_count);
// True: skip the option; false: the packet was consumed.
bool ip6_tlvopt_unknown(sk_buff* skb, int optoff, bool disallow_unknowns);

// ---- Extension headers on send ----
void ipv6_push_nfrag_opts(sk_buff* skb, ipv6_txoptions* opt, u8* proto, in6_addr** daddr, in6_addr* saddr);
void ipv6_push_frag_opts(sk_buff* skb, ipv6_txoptions* opt, u8* proto);
// A copy with one reference charged to the socket, or null.
ipv6_txoptions* ipv6_dup_options(struct sock* sk, ipv6_txoptions* opt);
// A new record with the header of one kind replaced; null when it would be
// empty, an -ENOBUFS error pointer when it cannot be allocated.
ipv6_txoptions* ipv6_renew_options(struct sock* sk, ipv6_txoptions* opt, int newtype, ipv6_opt_hdr* newopt);
ipv6_txoptions* __ipv6_fixup_options(ipv6_txoptions* opt_space, ipv6_txoptions* opt);
// Points the flow at the routing header's first hop: orig receives the
// final destination and is returned, or null when nothing changed.
in6_addr* fl6_update_dst(flowi6* fl6, const ipv6_txoptions* opt, in6_addr* orig);

// ---- Header walking ----
// Offset of the first non-extension header from start, its type in
// *nexthdrp, *frag_offp the fragment word met (0 without); -1 when a header
// cannot be read or no upper-layer header follows.
int ipv6_skip_exthdr(const sk_buff* skb, int start, u8* nexthdrp, be16* frag_offp);
// The header number found at *offset (target, or the upper layer for a
// negative target), -ENOENT or -EBADMSG.
int ipv6_find_hdr(const sk_buff* skb, unsigned int* offset, int target, unsigned short* fragoff, int* fragflg);
// Offset of an option of that type in the options header at offset, or -1.
int ipv6_find_tlv(const sk_buff* skb, int offset, int type);

// ---- Segmentation and receive offload ----
sk_buff* ipv6_gso_segment(sk_buff* skb, netdev_features_t features);
sk_buff* ipv6_gro_receive(list_head* head, sk_buff* skb);
int ipv6_gro_complete(sk_buff* skb, int nhoff);
sk_buff* sit_gso_segment(sk_buff* skb, netdev_features_t features);
sk_buff* ip6ip6_gso_segment(sk_buff* skb, netdev_features_t features);
sk_buff* ip4ip6_gso_segment(sk_buff* skb, netdev_features_t features);
sk_buff* sit_ip6ip6_gro_receive(list_head* head, sk_buff* skb);
sk_buff* ip4ip6_gro_receive(list_head* head, sk_buff* skb);
int sit_gro_complete(sk_buff* skb, int nhoff);
int ip6ip6_gro_complete(sk_buff* skb, int nhoff);
int ip4ip6_gro_complete(sk_buff* skb, int nhoff);
ORVEK_C_END

// The next fragment of the fast path's list, unlinked.
inline sk_buff* ip6_fraglist_next(ip6_fraglist_iter* iter)
{
    sk_buff* skb = iter->frag;
    iter->frag = skb->next;
    skb->next = nullptr;
    return skb;
}

// The record to send with: opt without a lone destination-options header
// that no routing header follows.
inline ipv6_txoptions* ipv6_fixup_options(ipv6_txoptions* opt_space, ipv6_txoptions* opt)
{
    if (!opt)
        return nullptr;
    return __ipv6_fixup_options(opt_space, opt);
}

}  // namespace orvek
