// The IPv4 layer as other code sees it: the header on the wire, the
// per-packet control block, the options record, the protocol and offload
// tables, receive and local delivery, output, fragmentation, datagram
// assembly (corking) and forwarding.
//
// Locking: receive runs in softirq context under RCU; the protocol tables
// are written only by compare-and-exchange and read without locks. Corked
// datagrams are assembled under the caller's socket lock.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/dst.h>
#include <orvek/inet_sock.h>
#include <orvek/iphdr.h>
#include <orvek/l3mdev.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/types.h>

namespace orvek {

inline iphdr* ip_hdr(const sk_buff* skb) { return reinterpret_cast<iphdr*>(skb_network_header(skb)); }

// The header checksum over ihl 32-bit words: the ones-complement of their
// 16-bit ones-complement sum, in the header's byte order.
// The fixed 20 bytes are summed in line, unrolled, and only the option
// words in a loop: a header is 16-bit aligned, and a 32-bit sum of 16-bit
// halves cannot overflow within the 60 bytes a header may have.
inline u16 ip_fast_csum(const void* iph, unsigned int ihl)
{
    const auto* w = static_cast<const u16*>(iph);
    u32 sum = 0;
    unsigned int i = 0;
    if (ihl >= 5) {
#pragma GCC unroll 10
        for (; i < 10; i++)
            sum += w[i];
    }
    for (; i < ihl * 2; i++)
        sum += w[i];
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return u16(~sum);
}

inline void ip_send_check(iphdr* iph)
{
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph_ihl(iph));
}

// ---- Options record ----

// Parsed IPv4 header options. In a packet's control block only this fixed
// part is kept (the option bytes stay in the header); standalone (socket,
// cork, echo buffers) the option bytes follow it directly, up to 40 of them.
// Offsets count from the start of the IPv4 header, so the first option
// byte is at offset 20 in both forms; 0 means the option is absent.
struct ip_opts {
    be32 first_hop;  // first hop of a user source route (removed from the data)
    be32 next_hop;   // next hop found by receive-side source routing
    u8 opt_len;      // option bytes, a multiple of 4, at most 40
    u8 srr_off;
    u8 rr_off;
    u8 ts_off;
    u8 opt_flags;    // IPOPT_F_*
    u8 ra_off;
    u8 cipso_off;
    u8 pad;
};
static_assert(sizeof(ip_opts) == 16);

// Bits of ip_opts::opt_flags.
constexpr u8 IPOPT_F_STRICT_ROUTE = 0x80, IPOPT_F_SRR_HIT = 0x40, IPOPT_F_CHANGED = 0x20,
             IPOPT_F_RR_NEED_ADDR = 0x10, IPOPT_F_TS_NEED_TIME = 0x08, IPOPT_F_TS_NEED_ADDR = 0x04;
constexpr unsigned IP_OPTS_MAX_BYTES = 40;

// The option bytes of a standalone record.
inline unsigned char* ip_opts_data(ip_opts* opt) { return reinterpret_cast<unsigned char*>(opt + 1); }
inline const unsigned char* ip_opts_data(const ip_opts* opt)
{
    return reinterpret_cast<const unsigned char*>(opt + 1);
}

// A standalone record with room for every option byte.
struct ip_opts_buf {
    ip_opts opt;
    unsigned char data[IP_OPTS_MAX_BYTES];
};
static_assert(sizeof(ip_opts_buf) == 56);

// The form a socket holds: replaced as a whole, freed after a grace period;
// the option bytes follow opt.
struct ip_opts_rcu {
    rcu_callback rcu;
    ip_opts opt;
};
static_assert(sizeof(ip_opts_rcu) == offsetof(ip_opts_rcu, opt) + sizeof(ip_opts));

// ---- Control block ----

// Lives in skb->cb while the packet is in the IPv4 layer.
struct ip4_skb_cb {
    s32 in_ifindex;     // interface the packet arrived on
    ip_opts opt;        // fixed part only
    u16 cb_flags;       // IP4CB_*
    u16 max_frag_len;   // largest fragment it was reassembled from; 0 = not reassembled
};
static_assert(sizeof(ip4_skb_cb) <= sizeof(sk_buff::cb));

constexpr u16 IP4CB_FORWARDED = 0x0001, IP4CB_XFRM_TUNNEL_SIZE = 0x0002, IP4CB_XFRM_TRANSFORMED = 0x0004,
              IP4CB_FRAG_COMPLETE = 0x0008, IP4CB_REROUTED = 0x0010, IP4CB_DOREDIRECT = 0x0020,
              IP4CB_FRAG_PMTU = 0x0040, IP4CB_L3SLAVE = 0x0080, IP4CB_NOPOLICY = 0x0100,
              IP4CB_MULTIPATH = 0x0200;

inline ip4_skb_cb* IPCB(const sk_buff* skb)
{
    return reinterpret_cast<ip4_skb_cb*>(const_cast<char*>(skb->cb));
}

// The layer-3 slave a received packet came through (its control data still
// in place), or 0.
inline int inet_sdif(const sk_buff* skb)
{
    return (IPCB(skb)->cb_flags & IP4CB_L3SLAVE) ? IPCB(skb)->in_ifindex : 0;
}

// Path-MTU discovery modes of a socket.
constexpr u8 IP_PMTUDISC_DONT = 0, IP_PMTUDISC_WANT = 1, IP_PMTUDISC_DO = 2, IP_PMTUDISC_PROBE = 3,
             IP_PMTUDISC_INTERFACE = 4, IP_PMTUDISC_OMIT = 5;

// Minimum and maximum IPv4 MTU.
constexpr unsigned IPV4_MIN_MTU = 68, IP_MAX_MTU = 0xffff;

// ---- Protocol table ----

// The receive record of one transport; constant, owned by its registrar.
// A handler result of 0 or more means consumed; -N resubmits the packet as
// protocol N.
struct net_protocol {
    int (*handler)(sk_buff* skb);
    int (*error_handler)(sk_buff* skb, u32 info);
    u32 flags;  // NET_PROTO_*
};

// Local delivery skips the inbound IPsec policy check and the
// connection-tracking release.
constexpr u32 NET_PROTO_POLICY_EXEMPT = 1u << 31;
// Read by ICMP unreachable processing.
constexpr u32 NET_PROTO_STRICT_ICMP_TAGS = 1u << 30;

// ---- Router-alert sockets ----

// One entry of a namespace's router-alert list (readers under RCU, writers
// under net->ra_mutex). Each entry holds one socket reference.
struct ra_entry {
    ra_entry* next;
    struct sock* sock;
    union {
        void (*destructor)(struct sock* sk);
        struct sock* saved_sk;  // once unlinked
    };
    rcu_callback rcu;
};

// ---- Datagram assembly ----

// IPv4 parameters of one send call (the caller's and its control messages').
struct ip_send_params {
    sockcm_cookie sockc;
    be32 addr;     // final destination for options, or the packet-info source
    int oif;
    ip_opts_rcu* opt;
    u8 protocol;
    u8 ttl;        // 0: not given
    s16 tos;       // -1: not given
    char priority;
    u16 gso_size;  // 0: none
};

// A send's own copy of the socket's options: the record, then room for every
// option byte.
struct ip_options_data {
    ip_opts_rcu rec;
    unsigned char data[IP_OPTS_MAX_BYTES];
};
// When the call's control messages gave no options, copies the socket's into
// *copy and points ipc->opt at the copy (none when the socket has none). The
// copy is taken under RCU, so a concurrent change of the socket's options
// cannot free them under the send.
inline void ip_options_snapshot(const inet_sock* inet, ip_send_params* ipc, ip_options_data* copy)
{
    if (ipc->opt)
        return;
    rcu_read_guard g;
    ip_opts_rcu* inet_opt = rcu_dereference(inet->inet_opt);
    if (inet_opt) {
        __builtin_memcpy(reinterpret_cast<char*>(copy) + offsetof(ip_opts_rcu, opt), &inet_opt->opt,
                         sizeof(ip_opts) + inet_opt->opt.opt_len);
        ipc->opt = &copy->rec;
    }
}

// What TCP passes for a reply without a full socket.
struct ip_reply_params {
    struct {
        void* iov_base;
        size_t iov_len;
    } iov[1];
    int flags;        // IP_REPLY_ARG_*
    __wsum csum;      // partial checksum to fold in
    int csumoffset;   // 16-bit-word offset in the transport header; negative = none
    int bound_dev_if;
    u8 tos;
    kuid_t uid;
};
constexpr int IP_REPLY_ARG_NOSRCCHECK = 1;

// Copies `len` bytes at `offset` of `from` into `to`; odd is the byte
// position used to align the running checksum.
using ip_getfrag_t = int (*)(void* from, char* to, int offset, int len, int odd, sk_buff* skb);

// The fast-path fragmentation cursor (chained buffers sent in place).
struct frag_list_cursor {
    sk_buff* next_buf;
    iphdr* hdr;
    u32 offset;
    u32 hdr_len;
};

// The slow-path fragmentation state (payload copied into new buffers).
struct frag_copy_state {
    bool set_df;
    u32 hdr_len;
    u32 ll_reserve;
    u32 mtu;
    u32 left;
    u32 read_pos;
    u32 offset;
    bool more_follows;
};

// The segmentation and receive-coalescing callbacks of one transport.
struct net_offload {
    offload_callbacks callbacks;
    unsigned int flags;
};

struct rtable;
struct packet_type;
struct msghdr;

// The slow path of either family's fragmentation: the fragments next()
// cuts from skb (a buffer or an error pointer) while *left bytes remain,
// each sent by send(frag) (0 or an error). skb is consumed; 0, or the
// first error with skb freed.
template <typename Next, typename Send>
int ip_frag_slow_path(sk_buff* skb, const unsigned int* left, Next next, Send send)
{
    while (*left > 0) {
        sk_buff* frag = next();
        int err = IS_ERR(frag) ? int(PTR_ERR(frag)) : send(frag);
        if (err) {
            kfree_skb(skb);
            return err;
        }
    }
    consume_skb(skb);
    return 0;
}

// One run of packets sharing a route: each unlinked and given to its
// route's input.
inline void ip_sublist_rcv_finish(list_head* head)
{
    sk_buff *skb, *next;
    list_for_each_entry_safe(skb, next, head, list) {
        skb_list_del_init(skb);
        skb_dst(skb)->input_fn(skb);
    }
}

// The end of an IP family's list receive: each packet of head routed by
// route(skb, hint) (false when it went), where hint is the run's packet
// whose route it may reuse, then given to its route's input in runs that
// share a route. hint_of(skb) names the packet the next ones of a new run
// may take the route of, or null.
template <typename Route, typename HintOf>
void ip_list_rcv_finish_runs(list_head* head, u16 family, Route route, HintOf hint_of)
{
    sk_buff* hint = nullptr;
    dst_entry* curr_dst = nullptr;
    list_head sublist;
    INIT_LIST_HEAD(&sublist);
    sk_buff *skb, *next;
    list_for_each_entry_safe(skb, next, head, list) {
        skb_list_del_init(skb);
        skb = l3mdev_l3_rcv(skb, family);
        if (!skb)
            continue;
        if (!route(skb, hint))
            continue;
        dst_entry* dst = skb_dst(skb);
        if (curr_dst != dst) {
            hint = hint_of(skb);
            if (!list_empty(&sublist))
                ip_sublist_rcv_finish(&sublist);
            INIT_LIST_HEAD(&sublist);
            curr_dst = dst;
        }
        list_add_tail(&skb->list, &sublist);
    }
    ip_sublist_rcv_finish(&sublist);
}

// The list receive of an IP family: each packet of head through core(skb,
// dev, net) (null when it went), the rest passed on in runs that share a
// device and namespace (sublist_rcv(list, dev, net)).
template <typename Core, typename SublistRcv>
void ip_list_rcv_runs(list_head* head, Core core, SublistRcv sublist_rcv)
{
    net_device* curr_dev = nullptr;
    struct net* curr_net = nullptr;
    list_head sublist;
    INIT_LIST_HEAD(&sublist);
    sk_buff *skb, *next;
    list_for_each_entry_safe(skb, next, head, list) {
        net_device* dev = skb->dev;
        struct net* net = dev_net(dev);
        skb_list_del_init(skb);
        skb = core(skb, dev, net);
        if (!skb)
            continue;
        if (curr_dev != dev || curr_net != net) {
            if (!list_empty(&sublist))
                sublist_rcv(&sublist, curr_dev, curr_net);
            INIT_LIST_HEAD(&sublist);
            curr_dev = dev;
            curr_net = net;
        }
        list_add_tail(&skb->list, &sublist);
    }
    if (!list_empty(&sublist))
        sublist_rcv(&sublist, curr_dev, curr_net);
}

ORVEK_C_BEGIN
// The "net/ipv4" sysctl tables' start-up: 0 or -ENOMEM.
int sysctl_ipv4_init();
// The namespace's "net/ipv4" table, its copy and its reserved-port map:
// 0 or -ENOMEM (nothing left behind); and their removal.
int ipv4_sysctl_init_net(struct net* net);
void ipv4_sysctl_exit_net(struct net* net);
// net.ipv4.fib_sync_mem: bytes of freed FIB memory after which the trie
// waits for its readers.
extern unsigned int sysctl_fib_sync_mem;

// By IP protocol number; read under RCU.
extern const net_protocol* inet_protos[256];
extern const net_offload* inet_offloads[256];
// 0, or -1 when the slot is taken (or, for removal, not this record's);
// removal then waits for every reader of the network stack.
int inet_add_protocol(const net_protocol* prot, unsigned char protocol);
int inet_del_protocol(const net_protocol* prot, unsigned char protocol);
// 0, or -1 when the slot is taken (or not this entry's, for removal).
int inet_add_offload(const net_offload* prot, unsigned char protocol);
int inet_del_offload(const net_offload* prot, unsigned char protocol);

sk_buff* inet_gso_segment(sk_buff* skb, netdev_features_t features);
sk_buff* inet_gro_receive(list_head* head, sk_buff* skb);
int inet_gro_complete(sk_buff* skb, int nhoff);
sk_buff* ipip_gso_segment(sk_buff* skb, netdev_features_t features);
sk_buff* ipip_gro_receive(list_head* head, sk_buff* skb);
int ipip_gro_complete(sk_buff* skb, int nhoff);
// Registers the IPv4 and IP-in-IP offloads with the device layer.
int ipv4_offload_init();

// ---- Receive and local delivery ----
// 0 (received) or 1 (dropped).
int ip_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
void ip_list_rcv(list_head* head, packet_type* pt, net_device* orig_dev);
int ip_rcv_finish(struct net* net, struct sock* sk, sk_buff* skb);
// The input function of local routes.
int ip_local_deliver(sk_buff* skb);
void ip_protocol_deliver_rcu(struct net* net, sk_buff* skb, int protocol);
// True when a router-alert socket took the packet.
bool ip_call_ra_chain(sk_buff* skb);
int ip_ra_control(struct sock* sk, unsigned char on, void (*destructor)(struct sock*));
// Registers nothing: the IPv4 layer keeps no statistics files.
int ip_misc_proc_init();

// ---- Output ----
int __ip_queue_xmit(struct sock* sk, sk_buff* skb, ipv4_flow* fl4, u8 tos);
int ip_queue_xmit(struct sock* sk, sk_buff* skb, flowi_any* fl);
int ip_build_and_send_pkt(sk_buff* skb, const struct sock* sk, be32 saddr, be32 daddr, ip_opts_rcu* opt,
                          u8 tos);
int __ip_local_out(struct net* net, struct sock* sk, sk_buff* skb);
int ip_local_out(struct net* net, struct sock* sk, sk_buff* skb);
int dst_output(struct net* net, struct sock* sk, sk_buff* skb);
int ip_output(struct net* net, struct sock* sk, sk_buff* skb);
int ip_mc_output(struct net* net, struct sock* sk, sk_buff* skb);
int ip_finish_output2(struct net* net, struct sock* sk, sk_buff* skb);
unsigned int ip_skb_dst_mtu(struct sock* sk, const sk_buff* skb);
// Start-up of the IPv4 layer: the route layer, the peer store, then IGMP.
void ip_init();
// The MTU of the packet's route by the forwarding rule (learned path MTU
// unless forwarding without ip_forward_use_pmtu or a locked MTU, then the
// route's metric, then the device's), capped at 65535, less tunnel headroom.
unsigned int ip_forward_mtu_rule(const sk_buff* skb, bool forwarding);
// The link-layer reserve of a device: room for its header, 16-aligned, plus 16.
unsigned int ip_ll_reserve(const net_device* dev);
// Whether every chained buffer of a datagram can leave in place as a
// fragment (IPv4 or IPv6): at most mtu bytes, a multiple of 8 unless last,
// headroom bytes of head room, not shared and owned by no socket. On the way
// each is charged to the head's socket; a refusal gives the charges back.
bool ip_fraglist_take_members(sk_buff* skb, unsigned int mtu, unsigned int headroom);

// ---- Fragmentation ----
int ip_fragment(struct net* net, struct sock* sk, sk_buff* skb, unsigned int mtu,
                int (*output)(struct net*, struct sock*, sk_buff*));
int ip_do_fragment(struct net* net, struct sock* sk, sk_buff* skb,
                   int (*output)(struct net*, struct sock*, sk_buff*));
void ip_fraglist_init(sk_buff* skb, iphdr* iph, unsigned int hlen, frag_list_cursor* iter);
void ip_fraglist_prepare(sk_buff* skb, frag_list_cursor* iter);
void ip_frag_init(sk_buff* skb, unsigned int hlen, unsigned int ll_rs, unsigned int mtu, bool DF,
                  frag_copy_state* state);
sk_buff* ip_frag_next(sk_buff* skb, frag_copy_state* state);
void ip_copy_metadata(sk_buff* to, const sk_buff* from);

// ---- Datagram assembly and corking ----
int ip_append_data(struct sock* sk, ipv4_flow* fl4, ip_getfrag_t getfrag, void* from, int len, int transhdrlen,
                   ip_send_params* ipc, rtable** rt, unsigned int flags);
int ip_push_pending_frames(struct sock* sk, ipv4_flow* fl4);
void ip_flush_pending_frames(struct sock* sk);
sk_buff* ip_make_skb(struct sock* sk, ipv4_flow* fl4, ip_getfrag_t getfrag, void* from, int length,
                     int transhdrlen, ip_send_params* ipc, rtable** rt, ipv4_cork* cork, unsigned int flags);
sk_buff* __ip_make_skb(struct sock* sk, ipv4_flow* fl4, sk_buff_head* queue, ipv4_cork* cork);
int ip_send_skb(struct net* net, sk_buff* skb);
int ip_generic_getfrag(void* from, char* to, int offset, int len, int odd, sk_buff* skb);
// The zero-copy and splice choices of one datagram append (IPv4 or IPv6):
// the completion record used (uarg; own_uarg when this append allocated or
// extended it, extra_uref when it holds the record's first reference), zc
// when the user's pages are pinned, paged when data goes into pages.
struct ip_append_zc {
    ubuf_info* uarg = nullptr;
    bool zc = false;
    bool own_uarg = false;
    bool extra_uref = false;
    bool paged = false;
};
// Makes those choices for length bytes appended behind tail (none for a new
// datagram): 0, -EINVAL (the tail is bound to another record), -ENOBUFS (no
// record) or -EPERM (splicing on a socket that writes its own header);
// *flags loses MSG_SPLICE_PAGES when the pages are to be copied.
int ip_append_zc_setup(struct sock* sk, sk_buff* tail, ip_getfrag_t getfrag, void* from, int length,
                       bool csum_partial, netdev_features_t features, unsigned int* flags, ip_append_zc* zcs);
// What one datagram append (IPv4 or IPv6) carries from its start to its
// end: its zero-copy choices, the stamp id its first buffer takes (held
// when the append took one from the socket) and the write memory its
// buffers have still to charge.
struct ip_append_run {
    ip_append_zc zcs;
    bool hold_tskey = false;
    u32 tskey = 0;
    unsigned int wmem_alloc_delta = 0;
};
// A stamped send takes the socket's next stamp id for its first buffer.
void ip_append_take_tskey(struct sock* sk, const ipv4_cork* cork, ip_append_run* run);
// A new buffer of alloclen bytes: the first (with the transport header,
// transhdrlen) charged to the socket and waiting for room unless
// MSG_DONTWAIT, a later one only while the socket's write memory with what
// the run has yet to charge stays within twice its send buffer. Null with
// *err set when none can be had.
sk_buff* ip_append_alloc(struct sock* sk, int alloclen, int transhdrlen, unsigned int flags, const ip_append_run* run,
                         int* err);
// Queues a new, filled buffer of the datagram: the cork's stamp flags and
// the run's stamp id go on the first, the completion record on each, a
// confirmation of the neighbour on the first one asked for (MSG_CONFIRM,
// no buffer before it), and the run charges it to the socket.
void ip_append_queue(struct sock* sk, sk_buff_head* queue, sk_buff* skb, const sk_buff* skb_prev, ipv4_cork* cork,
                     unsigned int flags, ip_append_run* run);
// The end of a whole append: the write memory charged, the buffers holding
// their own references on a new completion record. 0.
int ip_append_done(struct sock* sk, ip_append_run* run);
// The end of a failed append that left length bytes unplaced: a completion
// record it made goes, the cork forgets the bytes, what was queued is
// charged and the stamp id given back. Returns err.
int ip_append_failed(struct sock* sk, ipv4_cork* cork, int length, ip_append_run* run, int err);
// Makes one datagram of a send queue (IPv4 or IPv6): every later buffer
// goes on the first one's frag list with its network header pulled off,
// the first keeps its own. The first buffer, now holding the whole length
// and size, or null when the queue is empty.
sk_buff* ip_append_chain(sk_buff_head* queue);
// Appends up to copy bytes of the message at offset to the tail buffer of a
// datagram being built (IPv4 or IPv6): into its tail room when the device
// does not gather, else spliced, pinned (zc) or copied into the socket's page
// fragment. The bytes placed (at most copy), or -EFAULT, -EIO, -ENOMEM,
// -EMSGSIZE (no fragment slot left) or the splice or pinning error;
// *wmem_alloc_delta grows by the page bytes to charge.
int ip_append_to_tail(struct sock* sk, sk_buff* skb, sock_page_frag* pfrag, ip_getfrag_t getfrag, void* from,
                      int offset, int copy, unsigned int flags, bool zc, netdev_features_t features,
                      unsigned int* wmem_alloc_delta);
void ip_send_unicast_reply(struct sock* sk, const sk_buff* skb, const ip_opts* sopt, be32 daddr, be32 saddr,
                           const ip_reply_params* arg, unsigned int len, u64 transmit_time, u32 txhash);

// ---- Forwarding ----
int ip_forward(sk_buff* skb);
void ip_forward_options(sk_buff* skb);

// ---- ICMP errors ----
// Sends an ICMP error about skb, with its options record.
void __icmp_send(sk_buff* skb_in, int type, int code, be32 info, const ip_opts* opt);
ORVEK_C_END

// ICMP message types and codes the IPv4 layer sends.
constexpr int ICMP_DEST_UNREACH = 3, ICMP_REDIRECT = 5, ICMP_TIME_EXCEEDED = 11;
constexpr int ICMP_PROT_UNREACH = 2, ICMP_FRAG_NEEDED = 4, ICMP_SR_FAILED = 5, ICMP_EXC_TTL = 0,
              ICMP_REDIR_HOST = 1;

inline void icmp_send(sk_buff* skb_in, int type, int code, be32 info)
{
    __icmp_send(skb_in, type, code, info, &IPCB(skb_in)->opt);
}

// A slot of a protocol or offload table (inet_protos, inet6_offloads, ...)
// that changes only by compare-and-exchange, so that two registrations of
// one number cannot both succeed. 0, or -1 when the slot is taken.
template <typename T> int proto_slot_add(const T** slot, const T* rec)
{
    const T* expected = nullptr;
    return try_cmpxchg(slot, &expected, rec) ? 0 : -1;
}

// Clears the slot when it holds rec, then waits for the readers that
// loaded it, so that the caller may free the record. 0, or -1 when the
// slot held another record.
template <typename T> int proto_slot_del(const T** slot, const T* rec)
{
    const T* expected = rec;
    bool removed = try_cmpxchg(slot, &expected, static_cast<const T*>(nullptr));
    synchronize_net();
    return removed ? 0 : -1;
}

}  // namespace orvek
