// The IPsec layer: security policies, their selectors and flow keys, and
// the lookups the routing layers call.
//
// A policy is reference counted (`xfrm_pol_hold`, `xfrm_pol_put`); the last
// reference frees it after an RCU grace period, so lock-free readers of the
// policy chains may still touch a policy whose last reference just went.
#pragma once

#include <orvek/atomic.h>
#include <orvek/capability_abi.h>
#include <orvek/errno.h>
#include <orvek/hrtimer.h>
#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/in6.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/list.h>
#include <orvek/refcount.h>
#include <orvek/skbuff.h>
#include <orvek/sockptr.h>
#include <orvek/spinlock_types.h>
#include <orvek/timer.h>
#include <orvek/types.h>

namespace orvek {

struct net;
struct dst_entry;
struct dst_ops;
struct net_device;
struct sock;
struct sk_buff;
struct ipv4_flow;
struct flowi6;
struct notifier_block;

// Policy directions, used as indices; socket policies store 3 + direction.
constexpr int XFRM_POLICY_IN = 0;
constexpr int XFRM_POLICY_OUT = 1;
constexpr int XFRM_POLICY_FWD = 2;
constexpr int XFRM_POLICY_MAX = 3;

constexpr u8 XFRM_POLICY_TYPE_MAIN = 0;
constexpr u8 XFRM_POLICY_TYPE_SUB = 1;
constexpr u8 XFRM_POLICY_TYPE_ANY = 255;

constexpr u8 XFRM_POLICY_ALLOW = 0;
constexpr u8 XFRM_POLICY_BLOCK = 1;

// Policy flags.
constexpr u8 XFRM_POLICY_LOCALOK = 1;
constexpr u8 XFRM_POLICY_ICMP = 2;

// Encapsulation modes the policy code tells apart.
constexpr u8 XFRM_MODE_TRANSPORT = 0;
constexpr u8 XFRM_MODE_TUNNEL = 1;
constexpr u8 XFRM_MODE_ROUTEOPTIMIZATION = 2;
constexpr u8 XFRM_MODE_BEET = 4;

constexpr int XFRM_MAX_DEPTH = 6;

// The largest bucket count of a by-selector or by-index table.
constexpr unsigned int xfrm_policy_hashmax = 1048576;

// An address of either family: IPv4 uses the first word, the rest zero.
union xfrm_address_t {
    be32 a4;
    be32 a6[4];
    in6_addr in6;
};
static_assert(sizeof(xfrm_address_t) == 16);

// A traffic selector. Records are zero-filled before use, so two selectors
// compare equal bytewise.
struct xfrm_selector {
    xfrm_address_t dst_addr;
    xfrm_address_t src_addr;
    be16 dst_port;
    be16 dst_port_mask;
    be16 src_port;
    be16 src_port_mask;
    u16 family;            // 2, 10, or 0 for either
    u8 dst_prefix_len;
    u8 src_prefix_len;
    u8 proto;              // 0 any
    int ifindex;           // 0 any
    u32 user;              // stored, never matched
};
static_assert(sizeof(xfrm_selector) == 56);

struct xfrm_mark {
    u32 value;
    u32 mask;
};

// The identity of a security association a template asks for.
struct xfrm_id {
    xfrm_address_t dst_addr;
    be32 spi;              // 0 any
    u8 ipsec_proto;
};

// One transform a policy asks for.
struct xfrm_template {
    xfrm_id id;
    xfrm_address_t src_addr;   // all zero: chosen through get_saddr
    u16 outer_family;
    u32 request_id;            // 0 any
    u8 mode;
    u8 share;
    u8 optional;
    u8 any_algorithm;
    u32 auth_algs;
    u32 enc_algs;
    u32 comp_algs;
};

// Configured limits: bytes, packets, seconds since insertion and since
// last use, each a soft and a hard value.
struct xfrm_lifetime_cfg {
    u64 soft_byte_limit;
    u64 hard_byte_limit;
    u64 soft_packet_limit;
    u64 hard_packet_limit;
    u64 soft_add_expires_seconds;
    u64 hard_add_expires_seconds;
    u64 soft_use_expires_seconds;
    u64 hard_use_expires_seconds;
};

// Usage: the policy code keeps only the two times (real-time seconds).
struct xfrm_lifetime_cur {
    u64 bytes;
    u64 packets;
    u64 add_time;
    u64 use_time;              // 0: never used
};

// Offload state of a policy. Nothing offloads policies here; the device
// flush tests `dev` and the lookups test the packet-offload type.
struct xfrm_dev_offload {
    net_device* dev;
    void* real_dev;
    unsigned long offload_handle;
    u8 dir : 2;
    u8 type : 2;
    u8 flags : 2;
};
constexpr u8 XFRM_DEV_OFFLOAD_PACKET = 2;

// The namespace's list of all policies holds policies and suspended
// walkers alike; both start their entry with this record, and a walker is
// always dead, so list walks skip it.
struct netlink_ext_ack;

struct xfrm_policy_walk_entry {
    list_head all_node;
    u8 dead;
};

struct xfrm_policy {
    struct net* net;
    hlist_node chain_node;     // a by-selector chain (exact bucket or inexact)
    hlist_node index_node;     // the by-index table
    refcount_t refcnt;
    u32 pos;                   // place in the direction's inexact list
    struct timer timer;        // lifetime
    atomic_t generation;       // bumped at death: bundles stop validating
    u32 priority;              // lower wins
    u32 index;
    u32 if_id;
    xfrm_mark mark;
    xfrm_selector selector;
    xfrm_lifetime_cfg lifetime;
    xfrm_lifetime_cur cur;
    xfrm_policy_walk_entry walk;   // on the namespace's list of all policies; dead once killed
    sk_buff_head hold_queue;
    struct timer hold_timer;
    unsigned long hold_timeout;
    bool reinsert;
    u8 type;
    u8 action;
    u8 flags;
    u8 template_count;
    u16 family;
    void* sec_ctx;             // always null: no security module
    xfrm_template xfrm_vec[XFRM_MAX_DEPTH];
    list_head inexact_node;    // the direction's inexact list
    rcu_callback rcu;
    xfrm_dev_offload offload;
    spinlock_t lock;           // guards `dead`
};

inline bool xfrm_policy_offloaded_packet(const xfrm_policy* pol)
{
    return pol->offload.dev && pol->offload.type == XFRM_DEV_OFFLOAD_PACKET;
}

// The argument of a family's route and source-address lookups for one
// transform hop; `ports` is filled only for encapsulated associations.
struct xfrm_route_query {
    struct net* net;
    u32 tos;
    int oif;
    const xfrm_address_t* saddr;   // may be null
    const xfrm_address_t* daddr;
    u32 mark;
    u8 ipproto;
    union {
        struct {
            be16 dport;
            be16 sport;
        };
        be32 ports;
    };
};

struct xfrm_dst;

// One family's policy operations; the table holds one per family, read
// under RCU.
struct xfrm_policy_afinfo {
    struct dst_ops* dst_ops;
    dst_entry* (*dst_lookup)(const xfrm_route_query* query);
    int (*get_saddr)(xfrm_address_t* saddr, const xfrm_route_query* query);
    int (*fill_dst)(xfrm_dst* xdst, net_device* dev, const void* fl);
    dst_entry* (*blackhole_route)(struct net* net, dst_entry* orig);
};

// The interface-id callback: fills `result` with the namespace and the
// interface id of a received packet and returns true when it did.
struct xfrm_if_decode_result {
    struct net* net;
    u32 if_id;
};
struct xfrm_if_cb {
    bool (*decode_session)(sk_buff* skb, unsigned short family, xfrm_if_decode_result* res);
};

// The counts `xfrm_spd_getinfo` reports.
struct xfrm_spd_info {
    u32 incnt;
    u32 outcnt;
    u32 fwdcnt;
    u32 inscnt;
    u32 outscnt;
    u32 fwdscnt;
    u32 spdhcnt;
    u32 spdhmcnt;
};

// A resumable walk over a namespace's policies: while suspended its entry
// sits in the list of all policies as a dead placeholder.
struct xfrm_policy_walk {
    xfrm_policy_walk_entry walk;
    u8 type;                   // 0 main, 1 sub, 255 any
    u32 seq;                   // policies delivered
};

// ---- security associations ----

// State codes; 5 also marks walk cursors on the list of all states.
constexpr u8 XFRM_STATE_VOID = 0;
constexpr u8 XFRM_STATE_ACQ = 1;
constexpr u8 XFRM_STATE_VALID = 2;
constexpr u8 XFRM_STATE_ERROR = 3;
constexpr u8 XFRM_STATE_EXPIRED = 4;
constexpr u8 XFRM_STATE_DEAD = 5;

// Property flags of a state.
constexpr u8 XFRM_STATE_NOECN = 0x01;
constexpr u8 XFRM_STATE_DECAP_DSCP = 0x02;
constexpr u8 XFRM_STATE_NOPMTUDISC = 0x04;
constexpr u8 XFRM_STATE_WILDRECV = 0x08;
// An ICMP error that arrives through the state is checked against the
// policy of the datagram it quotes.
constexpr u8 XFRM_STATE_ICMP = 0x10;
constexpr u8 XFRM_STATE_ESN = 0x80;

// The largest bucket count of the state tables.
constexpr unsigned int xfrm_state_hashmax = 1048576;

struct xfrm_sa_id {
    xfrm_address_t daddr;
    be32 spi;                  // 0: not assigned yet
    u8 proto;
};

// A state's entry on the list of all states, and on its own the cursor
// of a state walk.
struct xfrm_addr_filter;
struct xfrm_walk_entry {
    list_head all;
    u8 state;
    u8 dying;                  // the soft limit was reported
    u8 proto;                  // cursor: 0 all, 255 ESP, AH and IPcomp
    u32 seq;                   // state: acquire number; cursor: states visited
    xfrm_addr_filter* filter;  // cursor, owned
};

struct xfrm_state_props {
    u32 reqid;
    u8 mode;
    u8 replay_window;
    u8 auth_alg;
    u8 enc_alg;
    u8 comp_alg;
    u8 flags;
    u16 family;
    xfrm_address_t saddr;
    int header_len;
    int trailer_len;
    u32 extra_flags;
    xfrm_mark set_mark;
};

// Limits of a state: all ones (bytes, packets) or 0 (seconds) for none.
struct xfrm_lifetime_limits {
    u64 soft_byte_limit;
    u64 hard_byte_limit;
    u64 soft_packet_limit;
    u64 hard_packet_limit;
    u64 soft_add_expires;
    u64 hard_add_expires;
    u64 soft_use_expires;
    u64 hard_use_expires;
};

struct xfrm_lifetime_usage {
    u64 bytes;
    u64 packets;
    u64 add_time;              // wall-clock seconds
    u64 use_time;              // wall-clock seconds of first use, 0 none
};

// The legacy replay record: bit d of `bitmap` set means packet in_seq - d
// was seen.
struct xfrm_replay_legacy {
    u32 out_seq;
    u32 in_seq;
    u32 bitmap;
};

// The extended replay record: a ring of `window` bits in `bitmap_words`
// words, and the upper halves of 64-bit sequence numbers.
struct xfrm_replay_ext {
    u32 bitmap_words;
    u32 out_seq;
    u32 in_seq;
    u32 out_seq_hi;
    u32 in_seq_hi;
    u32 window;
    u32 bitmap[];
};
inline size_t xfrm_replay_ext_len(const xfrm_replay_ext* r) { return sizeof(*r) + r->bitmap_words * sizeof(u32); }

// Replay modes.
constexpr int XFRM_REPLAY_MODE_LEGACY = 0;
constexpr int XFRM_REPLAY_MODE_BMP = 1;
constexpr int XFRM_REPLAY_MODE_ESN = 2;
// Asynchronous-event notices to key managers.
constexpr u32 XFRM_MSG_NEWAE = 30;
constexpr u32 XFRM_AE_CR = 0x10;   // update
constexpr u32 XFRM_AE_CE = 0x20;   // timeout
// Transform-type flag: outbound packets get sequence numbers.
constexpr u8 XFRM_TYPE_REPLAY_PROT = 0x2;
// Transform-type flag of an ESP type: each state's `data` is its AEAD
// transform, whose tag and block sizes the payload MTU accounts for. The
// data of a type without it is the type's own and is never read here.
constexpr u8 XFRM_TYPE_AEAD_DATA = 0x10;
// Extra state flag: the outbound sequence number may wrap.
constexpr u32 XFRM_SA_XFLAG_OSEQ_MAY_WRAP = 0x2;
// Extra state flag: the outer header of a tunnel gets DSCP 0.
constexpr u32 XFRM_SA_XFLAG_DONT_ENCAP_DSCP = 0x1;

struct xfrm_stats {
    u32 replay_window_drops;
    u32 replay_drops;
    u32 integrity_failures;
};

// Offload of a state: the middle 2-bit field of `bits` (mask 0x30) is the
// offload type.
struct xfrm_offload_info {
    net_device* dev;
    void* real_dev;
    unsigned long handle;
    u8 bits;
};
inline u8 xfrm_state_offload_type(const xfrm_offload_info* o) { return u8((o->bits & 0x30) >> 4); }

struct xfrm_mode_info {
    u8 encap;
    u8 family;
    u8 flags;                  // 0x1 tunnel
};

// The UDP encapsulation of a state: its type, the ports and the original
// address for NAT traversal. Updates copy it whole.
struct xfrm_encap_tmpl {
    u16 encap_type;
    be16 encap_sport;
    be16 encap_dport;
    xfrm_address_t encap_oa;
};
static_assert(sizeof(xfrm_encap_tmpl) == 24);

struct xfrm_algo;
struct module;
struct xfrm_state;
struct xfrm_type {
    module* owner;
    u8 proto;
    u8 flags;
    int (*init_state)(xfrm_state* x, void* extack);
    void (*destructor)(xfrm_state* x);
    int (*input)(xfrm_state* x, sk_buff* skb);
    int (*output)(xfrm_state* x, sk_buff* skb);
    int (*reject)(xfrm_state* x, sk_buff* skb, const void* fl);
};
struct xfrm_type_offload {
    module* owner;
    u8 proto;
    // The rest of a receive whose transform already ran (the result is the
    // next header, or a negative error), and the encapsulation of an
    // outbound packet carrying an offload record.
    int (*input_tail)(xfrm_state* x, sk_buff* skb);
    void (*encap)(xfrm_state* x, sk_buff* skb);
};

// One security association. `lock` (bottom halves off) guards its life and
// expiry (the walk state, the limits, the usage, the saved time-out, the
// internal flags and both timers), the change of an existing state by an
// update and the choice of its SPI; the table nodes, the mark, the
// interface id and the generation change under the namespace's state_lock,
// taken inside it. The packet paths read the settings without a lock.
struct xfrm_state {
    struct net* net;
    hlist_node dst_node;       // state_lock: by destination; the garbage list once dead and unreferenced
    hlist_node src_node;       // state_lock
    hlist_node spi_node;       // state_lock: while id.spi != 0
    hlist_node seq_node;       // state_lock: while walk.seq != 0
    refcount_t refcount;
    spinlock_t lock;
    xfrm_sa_id id;             // lock: the SPI is chosen once
    xfrm_selector selector;    // lock: replaced by an update
    xfrm_mark mark;
    u32 if_id;                 // state_lock
    u32 tfc_pad;
    u32 genid;                 // state_lock
    xfrm_walk_entry walk;      // lock: the life state; the walk list under state_lock
    xfrm_state_props props;
    xfrm_lifetime_limits limits;  // lock
    xfrm_algo* auth_alg_data;
    xfrm_algo* enc_alg_data;
    xfrm_algo* comp_alg_data;
    xfrm_algo* aead_alg_data;
    const char* iv_gen_name;
    be16 new_mapping_sport;
    u32 new_mapping;
    u32 mapping_maxage;
    xfrm_encap_tmpl* encap;
    xfrm_address_t* care_of_addr;
    xfrm_state* tunnel;        // one reference held
    atomic_t tunnel_users;
    xfrm_replay_legacy replay;
    xfrm_replay_ext* replay_esn;
    xfrm_replay_legacy replay_notified;
    xfrm_replay_ext* replay_esn_notified;
    int replay_mode;
    u32 internal_flags;        // lock
    u32 replay_maxage;         // jiffies
    u32 replay_maxdiff;
    struct timer replay_timer;  // lock
    xfrm_stats stats;
    xfrm_lifetime_usage usage;  // lock
    hrtimer expiry_timer;       // lock
    xfrm_offload_info offload;
    long saved_timeout;         // lock
    s64 last_used;
    struct {
        struct page* page;
        unsigned int offset;
    } frag_cache;
    const xfrm_type* type;
    xfrm_mode_info inner_mode;
    xfrm_mode_info inner_mode_other_family;
    xfrm_mode_info outer_mode;
    const xfrm_type_offload* type_offload;
    void* security;
    void* data;
};

// An event handed to key managers.
struct xfrm_km_event {
    u32 value;                 // expiry notices: 1 hard, 0 soft
    u32 seq;
    u32 port_id;
    u32 kind;                  // 24 state expired, 27 policy expired
    struct net* net;           // set for liveness queries
};
constexpr u32 XFRM_MSG_EXPIRE = 24;
constexpr u32 XFRM_MSG_POLEXPIRE = 27;

// A key manager, registered by its owner and never copied. `acquire` is
// required; the other operations may be null. Called under RCU: they must
// not sleep.
struct xfrm_key_manager {
    list_head list;
    int (*state_event)(xfrm_state* x, const xfrm_km_event* c);
    int (*acquire)(xfrm_state* x, const xfrm_template* t, const xfrm_policy* xp);
    xfrm_policy* (*socket_policy)(sock* sk, int opt, u8* data, int len, int* dir);
    int (*mapping_change)(xfrm_state* x, const xfrm_address_t* ipaddr, be16 sport);
    int (*policy_event)(xfrm_policy* xp, int dir, const xfrm_km_event* c);
    int (*report)(struct net* net, u8 proto, const xfrm_selector* sel, const xfrm_address_t* addr);
    void* migrate;             // never called
    bool (*listening)(const xfrm_km_event* c);
};

struct xfrm_sad_info {
    u32 bucket_count;
    u32 bucket_max;
    u32 state_count;
};

// The record of the associations a received packet passed, outermost
// first, in the packet's security-path extension.
struct xfrm_offload_rec {
    u32 seq_low;
    u32 seq_high;
    u32 flags;                 // 0x2 crypto done
    u32 status;                // 0x1 success
    u32 link_header_len;
    u8 proto;
    u8 inner_proto;
};
constexpr u32 XFRM_OFFLOAD_CRYPTO_DONE = 0x2;
constexpr u32 XFRM_OFFLOAD_GRO = 0x20;
constexpr u32 XFRM_OFFLOAD_CRYPTO_SUCCESS = 0x1;
constexpr u32 XFRM_OFFLOAD_AUTH_FAILED_MASK = 0x3c;
struct sec_path {
    int depth;
    int offload_depth;
    int verified_depth;
    xfrm_state* states[XFRM_MAX_DEPTH];
    xfrm_offload_rec offloads[1];
};
static_assert(sizeof(void*) != 4 || sizeof(sec_path) <= 64);
inline sec_path* skb_sec_path(const sk_buff* skb) { return static_cast<sec_path*>(skb_ext_find(skb, SKB_EXT_SEC_PATH)); }

// The offload record in use: the last one, when the packet has a security
// path whose every entry has one; else null.
inline xfrm_offload_rec* xfrm_offload(const sk_buff* skb)
{
    sec_path* sp = skb_sec_path(skb);
    if (!sp || !sp->offload_depth || sp->offload_depth != sp->depth)
        return nullptr;
    return &sp->offloads[sp->offload_depth - 1];
}

// The end of a transport-mode receive whose packet the offload's receive
// aggregation holds: the link header moves back before the rebuilt
// network header and the headers are reset for the aggregation to go on.
// False when the packet is not held so, and takes the family's normal end.
inline bool xfrm_gro_transport_finish(sk_buff* skb)
{
    xfrm_offload_rec* xo = xfrm_offload(skb);
    if (!xo || !(xo->flags & XFRM_OFFLOAD_GRO))
        return false;
    if (skb_mac_header_was_set(skb)) {
        const unsigned link_len = xo->link_header_len;
        memmove(skb_network_header(skb) - link_len, skb_mac_header(skb), link_len);
        const int back = int(link_len) - int(skb->mac_len);
        if (back > 0)
            skb_push(skb, unsigned(back));
        skb->mac_header = u16(skb->network_header - link_len);
    }
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    return true;
}

// ---- the receive and transmit paths ----

// The control block's views while a packet is in the IPsec data path. Each
// begins with room for the IP layer's own per-packet parameters, so that IP
// code still reads them; the views after that prefix overlap.
union xfrm_ip_cb {
    ip4_skb_cb h4;
    inet6_skb_parm h6;
};
struct xfrm_tunnel_view {
    xfrm_ip_cb header;
    void* tunnel;              // the IP tunnel whose device took the packet, or null
};
struct xfrm_spi_view {
    xfrm_tunnel_view tv;
    u32 daddr_offset;          // outer destination address from the network header
    u32 family;
    be32 seq;                  // filled by a receive-offload path only
};
struct xfrm_seq_view {
    xfrm_tunnel_view tv;
    u32 seq_low;               // input: big-endian; output: plain values
    u32 seq_high;
};
struct xfrm_mode_view {
    xfrm_tunnel_view tv;
    be16 id;
    be16 frag_off;
    u8 header_len;
    u8 tos;
    u8 ttl;
    u8 protocol;
    u8 option_len;
    u8 flow_label[3];
};
struct xfrm_reinject_view {
    xfrm_ip_cb header;
    int (*finish)(struct net* net, sock* sk, sk_buff* skb);
    struct net* net;
};
static_assert(sizeof(xfrm_mode_view) <= sizeof(sk_buff::cb) && sizeof(xfrm_spi_view) <= sizeof(sk_buff::cb));
static_assert(sizeof(xfrm_reinject_view) <= sizeof(sk_buff::cb));
static_assert(offsetof(xfrm_seq_view, seq_low) == offsetof(xfrm_spi_view, daddr_offset));

inline xfrm_tunnel_view* XFRM_TUNNEL_SKB_CB(sk_buff* skb) { return reinterpret_cast<xfrm_tunnel_view*>(skb->cb); }
inline xfrm_spi_view* XFRM_SPI_SKB_CB(sk_buff* skb) { return reinterpret_cast<xfrm_spi_view*>(skb->cb); }
inline xfrm_seq_view* XFRM_SKB_CB(sk_buff* skb) { return reinterpret_cast<xfrm_seq_view*>(skb->cb); }
inline xfrm_mode_view* XFRM_MODE_SKB_CB(sk_buff* skb) { return reinterpret_cast<xfrm_mode_view*>(skb->cb); }
inline xfrm_reinject_view* XFRM_TRANS_SKB_CB(sk_buff* skb) { return reinterpret_cast<xfrm_reinject_view*>(skb->cb); }

// One family's receive completion: told once when a packet's IPsec
// processing ends (err 0) and once when it is dropped (err -1).
struct xfrm_input_afinfo {
    u8 family;
    u8 ip_in_ip;               // 1: used when the last transform carried IPIP or IPv6-in-IP
    int (*callback)(sk_buff* skb, u8 protocol, int err);
};

// A transform module's IPv4 handler of one IPsec protocol. `receive` and
// `receive_with_spi` answer -EINVAL for a packet that is not theirs.
struct xfrm4_protocol {
    int (*receive)(sk_buff* skb);
    int (*receive_with_spi)(sk_buff* skb, int nexthdr, be32 spi, int encap_type);
    int (*callback)(sk_buff* skb, int err);
    int (*error)(sk_buff* skb, u32 info);
    xfrm4_protocol* next;
    int priority;
};

// The IPv6 counterpart: the same fields, with the ICMPv6 error's arguments.
struct xfrm6_protocol {
    int (*receive)(sk_buff* skb);
    int (*receive_with_spi)(sk_buff* skb, int nexthdr, be32 spi, int encap_type);
    int (*callback)(sk_buff* skb, int err);
    int (*error)(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info);
    xfrm6_protocol* next;
    int priority;
};


ORVEK_C_BEGIN
// The decapsulation loop for a received IPsec packet: 0 when the packet was
// consumed, or the transport-finish result. `spi` 0: parse it. A negative
// `encap_type` resumes after an asynchronous transform.
int xfrm_input(sk_buff* skb, int nexthdr, be32 spi, int encap_type);
// Where an asynchronous transform's input completes, with its result.
int xfrm_input_resume(sk_buff* skb, int nexthdr);
// The SPI and sequence number of the IPsec header at the transport header:
// 0, 1 when `nexthdr` is no IPsec protocol, -EINVAL for a short header.
int xfrm_parse_spi(sk_buff* skb, u8 nexthdr, be32* spi, be32* seq);
// The packet's security path, made when absent; null when memory is short.
sec_path* secpath_set(sk_buff* skb);
int xfrm_input_register_afinfo(const xfrm_input_afinfo* afinfo);
int xfrm_input_unregister_afinfo(const xfrm_input_afinfo* afinfo);
// Runs finish(net, null, skb) later from a work item: 0, -ENOBUFS (queue
// full), -EHOSTUNREACH or -ENODEV.
int xfrm_trans_queue_net(struct net* net, sk_buff* skb, int (*finish)(struct net*, sock*, sk_buff*));
int xfrm_trans_queue(sk_buff* skb, int (*finish)(struct net*, sock*, sk_buff*));
// Start-up of the receive path (dummy device, GRO cells, reinjection) and
// of the device notifier.
void xfrm_input_init();
void xfrm_dev_init();
int xfrm_dev_event(struct notifier_block* nb, unsigned long event, void* info);

// The transmit path of a bundle route; the packet is always consumed.
int xfrm_output(sock* sk, sk_buff* skb);
int xfrm_output_resume(sock* sk, sk_buff* skb, int err);
int xfrm_output2(struct net* net, sock* sk, sk_buff* skb);
// Builds one level's encapsulation in front of the packet: 0 or a negative
// error (the caller frees the packet).
int xfrm_outer_mode_output(xfrm_state* x, sk_buff* skb);
int pktgen_xfrm_outer_mode_output(xfrm_state* x, sk_buff* skb);
void xfrm_local_error(sk_buff* skb, int mtu);
// Removes a state's mode encapsulation from a received packet: 0, or a
// negative value after which the packet is dropped.
int xfrm_inner_mode_input(xfrm_state* x, sk_buff* skb);
// Fills the mode view from the IPv4 or IPv6 header at the network header.
void xfrm4_extract_header(sk_buff* skb);
void xfrm6_extract_header(sk_buff* skb);

// The IPv4 glue.
int xfrm4_protocol_register(xfrm4_protocol* handler, unsigned char protocol);
int xfrm4_protocol_deregister(xfrm4_protocol* handler, unsigned char protocol);
int xfrm4_rcv(sk_buff* skb);
int xfrm4_rcv_encap(sk_buff* skb, int nexthdr, be32 spi, int encap_type);
int xfrm4_transport_finish(sk_buff* skb, int async);
int xfrm4_output(struct net* net, sock* sk, sk_buff* skb);
void xfrm4_local_error(sk_buff* skb, u32 mtu);
void xfrm4_protocol_init();

// The IPv6 glue. `tunnel` is the IPv6 tunnel whose device took the packet,
// or null.
int xfrm6_protocol_register(xfrm6_protocol* handler, unsigned char protocol);
int xfrm6_protocol_deregister(xfrm6_protocol* handler, unsigned char protocol);
int xfrm6_rcv_spi(sk_buff* skb, int nexthdr, be32 spi, void* tunnel);
int xfrm6_rcv_tnl(sk_buff* skb, void* tunnel);
int xfrm6_rcv(sk_buff* skb);
int xfrm6_rcv_encap(sk_buff* skb, int nexthdr, be32 spi, int encap_type);
// ESP in UDP on an IPv6 (or dual-stack) encapsulation socket: 1 to deliver
// the datagram to the socket, 0 when consumed.
int xfrm6_udp_encap_rcv(sock* sk, sk_buff* skb);
int xfrm6_transport_finish(sk_buff* skb, int async);
// A header (a home address or routing header) taken by a state matched by
// its addresses: 1 when a state accepted it, -1 otherwise.
int xfrm6_input_addr(sk_buff* skb, xfrm_address_t* daddr, xfrm_address_t* saddr, u8 proto);
int xfrm6_output(struct net* net, sock* sk, sk_buff* skb);
void xfrm6_local_error(sk_buff* skb, u32 mtu);
void xfrm6_local_rxpmtu(sk_buff* skb, u32 mtu);
int xfrm6_protocol_init();
void xfrm6_protocol_fini();
ORVEK_C_END

// Flags of xfrm_lookup_with_ifid.
constexpr int XFRM_LOOKUP_ICMP = 0x1;
constexpr int XFRM_LOOKUP_QUEUE = 0x2;
constexpr int XFRM_LOOKUP_KEEP_DST_REF = 0x4;

ORVEK_C_BEGIN
// A zero-filled policy of `net` with one reference, on no list, its timers
// set up and not armed; null when memory is short.
xfrm_policy* xfrm_policy_alloc(struct net* net, gfp_t gfp);
// The end of a dead policy whose last reference went: freed after a grace
// period. A live policy or a pending timer here is a fatal error.
void xfrm_policy_destroy(xfrm_policy* policy);
// A fresh index for a policy of `dir` (0-5) of `net`: `wanted` when it is
// non-zero and free, else a generated one carrying `dir` in its low 3 bits.
// Under the policy lock.
u32 xfrm_gen_index(struct net* net, int dir, u32 wanted);
// Whether the flow key `fl` (an ipv4_flow for family 2, a flowi6 for 10)
// lies inside the selector.
bool xfrm_selector_match(const xfrm_selector* sel, const void* fl, unsigned short family);
// The flow key of a packet from its network header: `fl` is an ipv4_flow
// for family 2, a flowi6 for family 10; `reverse` builds the reply's key.
// 0, or -EAFNOSUPPORT for another family.
int __xfrm_decode_session(struct net* net, struct sk_buff* skb, void* fl, u16 family, int reverse);
// The family's policy operations: 0, -EAFNOSUPPORT (family above 10) or
// -EEXIST (slot taken).
int xfrm_policy_register_afinfo(const xfrm_policy_afinfo* afinfo, int family);
// Clears the slot holding `afinfo` and waits for readers to leave it.
void xfrm_policy_unregister_afinfo(const xfrm_policy_afinfo* afinfo);
// The family's record under the caller's RCU read section, or null.
const xfrm_policy_afinfo* xfrm_policy_get_afinfo(unsigned short family);
void xfrm_if_register_cb(const xfrm_if_cb* ifcb);
void xfrm_if_unregister_cb();
// The interface-id callback record under RCU, or null.
const xfrm_if_cb* xfrm_if_get_cb();
// The family's route for one transform hop, or an error pointer
// (-EAFNOSUPPORT for a family without a record).
dst_entry* __xfrm_dst_lookup(int family, const xfrm_route_query* query);
void xfrm_spd_getinfo(struct net* net, xfrm_spd_info* info);

// Registers the framework's per-namespace state; called by the IPv4
// routing start-up. 0 or a negative error.
int xfrm_init();

// A void state of `net` with one reference, never sleeping; null when
// memory is short.
xfrm_state* xfrm_state_alloc(struct net* net);
// Frees a state that was never inserted and owns nothing.
void xfrm_state_free(xfrm_state* x);
// Hands a dead state whose last reference went to the collector.
void __xfrm_state_destroy(xfrm_state* x);
// Waits until the collector has freed what was handed to it.
void xfrm_flush_gc();
void xfrm_sad_getinfo(struct net* net, xfrm_sad_info* si);
// Unlinks a state from the database and drops the database's reference:
// 0, or -ESRCH for a dead one. The caller holds the state's lock.
int __xfrm_state_delete(xfrm_state* x);
int xfrm_state_delete(xfrm_state* x);
// Deletes every state of the protocol (0 all, 255 ESP, AH and IPcomp) that
// is nobody's companion, or every one offloaded to `dev`: 0, or -ESRCH.
int xfrm_state_flush(struct net* net, u8 proto, bool task_valid);
int xfrm_dev_state_flush(struct net* net, net_device* dev, bool task_valid);

// Inserts a state, raising the generation of those it supersedes.
void xfrm_state_insert(xfrm_state* x);
// Adds a new state, replacing the larval state it answers: 0 or -EEXIST.
int xfrm_state_add(xfrm_state* x);
// Changes the state equal to `x` (or replaces a larval one): 0, -ESRCH,
// -EEXIST or -EINVAL.
int xfrm_state_update(xfrm_state* x);
// Called with the state's lock before a packet is counted: 0, or -EINVAL
// once a hard byte or packet limit is reached.
int xfrm_state_check_expire(xfrm_state* x);
// The payload MTU a state leaves of `mtu`.
u32 xfrm_state_mtu(xfrm_state* x, int mtu);

// ---- per-family state operations and transform types ----

// One family's state operations: the transform types by protocol, and the
// family's output, transport-mode completion and local-error functions.
struct xfrm_state_afinfo {
    u8 family;
    u8 proto;
    const xfrm_type_offload* esp_offload_type;
    const xfrm_type* esp_type;
    const xfrm_type* ipip_type;
    const xfrm_type* ipip6_type;
    const xfrm_type* comp_type;
    const xfrm_type* ah_type;
    const xfrm_type* routing_type;
    const xfrm_type* dstopts_type;
    int (*output)(struct net* net, sock* sk, sk_buff* skb);
    int (*transport_finish)(sk_buff* skb, int async);
    void (*local_error)(sk_buff* skb, u32 mtu);
};

// 0, -EAFNOSUPPORT (family above 45) or -EEXIST.
int xfrm_state_register_afinfo(xfrm_state_afinfo* afinfo);
// 0, -EAFNOSUPPORT or -EINVAL (the slot holds another record).
int xfrm_state_unregister_afinfo(xfrm_state_afinfo* afinfo);
// The family's record under the caller's RCU read section, or null;
// xfrm_state_afinfo_get_rcu is the form modules bind to.
xfrm_state_afinfo* xfrm_state_get_afinfo(unsigned int family);
xfrm_state_afinfo* xfrm_state_afinfo_get_rcu(unsigned int family);
// 0, -EAFNOSUPPORT (no record for the family) or -EPROTONOSUPPORT.
int xfrm_register_type(const xfrm_type* type, unsigned short family);
void xfrm_unregister_type(const xfrm_type* type, unsigned short family);
int xfrm_register_type_offload(const xfrm_type_offload* type, unsigned short family);
void xfrm_unregister_type_offload(const xfrm_type_offload* type, unsigned short family);

// ---- SPIs, initialisation and walks ----

// An address filter of a state walk.
struct xfrm_addr_filter {
    xfrm_address_t saddr;
    xfrm_address_t daddr;
    u16 family;
    u8 src_prefix;
    u8 dst_prefix;
};

// Gives a larval state a free SPI from [low, high]: 0, -ENOENT or
// -ERESTARTSYS. Takes the state's lock.
int xfrm_alloc_spi(xfrm_state* x, u32 low, u32 high, netlink_ext_ack* extack);
// Binds a state to its modes, transform type, offload type and replay
// mode: 0 or an error with a message.
int __xfrm_init_state(xfrm_state* x, bool init_replay, bool offload, netlink_ext_ack* extack);
int xfrm_init_state(xfrm_state* x);
void xfrm_state_walk_init(xfrm_walk_entry* walk, u8 proto, xfrm_addr_filter* filter);
// Calls `func` for each state from where the walk stopped; a non-zero
// result suspends the walk before that state and is returned. -ENOENT
// when the walk delivered nothing.
int xfrm_state_walk(struct net* net, xfrm_walk_entry* walk, int (*func)(xfrm_state*, int, void*), void* data);
// Frees the cursor's filter and takes it off the list.
void xfrm_state_walk_done(xfrm_walk_entry* walk, struct net* net);

// ---- replay windows (callers hold the state's lock) ----
// Chooses the state's replay mode: 0 or -EINVAL with a message.
int xfrm_init_replay(xfrm_state* x, netlink_ext_ack* extack);
// Whether an inbound sequence number may pass (0) or is a replay or too
// old (-EINVAL); the recheck runs after an asynchronous transform.
int xfrm_replay_check(xfrm_state* x, sk_buff* skb, be32 net_seq);
int xfrm_replay_recheck(xfrm_state* x, sk_buff* skb, be32 net_seq);
// Records an accepted inbound sequence number.
void xfrm_replay_advance(xfrm_state* x, be32 net_seq);
// Gives an outbound packet its sequence number: 0 or -EOVERFLOW.
int xfrm_replay_overflow(xfrm_state* x, sk_buff* skb);
// The upper 32 bits an inbound 32-bit sequence number stands for.
u32 xfrm_replay_seqhi(xfrm_state* x, be32 net_seq);

// ---- key managers ----
void xfrm_register_km(xfrm_key_manager* km);
// Unlinks and waits until no notice still runs in the manager.
void xfrm_unregister_km(xfrm_key_manager* km);
void km_state_notify(xfrm_state* x, const xfrm_km_event* c);
void km_state_expired(xfrm_state* x, int hard, u32 portid);
void km_policy_notify(xfrm_policy* xp, int dir, const xfrm_km_event* c);
void km_policy_expired(xfrm_policy* xp, int dir, int hard, u32 portid);
// Asks every manager to negotiate for a larval state: 0 when one accepted,
// else -EINVAL.
int km_query(xfrm_state* x, const xfrm_template* t, const xfrm_policy* pol);
int km_report(struct net* net, u8 proto, const xfrm_selector* sel, const xfrm_address_t* addr);
// Reports a changed NAT mapping of a UDP-encapsulated state, at most once
// per `mapping_maxage` seconds for an unchanged port: 0 when a manager
// took it, else -EINVAL.
int km_new_mapping(xfrm_state* x, const xfrm_address_t* ipaddr, be16 sport);
// Whether some manager listens for acquire requests of the event's
// namespace.
bool km_is_alive(const xfrm_km_event* c);

// ---- state lookups ----
// By SPI, lock-free: a state with a new reference, or null.
xfrm_state* xfrm_state_lookup(struct net* net, u32 mark, const xfrm_address_t* daddr, be32 spi, u8 proto,
                              u16 family);
xfrm_state* xfrm_state_lookup_byaddr(struct net* net, u32 mark, const xfrm_address_t* daddr,
                                     const xfrm_address_t* saddr, u8 proto, u16 family);
xfrm_state* xfrm_state_lookup_byspi(struct net* net, be32 spi, u16 family);
// The state a template of a policy resolves to for a flow (valid, or a
// larval one whose acquire went out), with a reference; null with *err
// -EAGAIN, -ESRCH, -EEXIST or -ENOMEM.
xfrm_state* xfrm_state_find(const xfrm_address_t* daddr, const xfrm_address_t* saddr, const void* fl,
                            const xfrm_template* tmpl, xfrm_policy* pol, int* err, u16 family, u32 if_id);
xfrm_state* xfrm_stateonly_find(struct net* net, u32 mark, u32 if_id, const xfrm_address_t* daddr,
                                const xfrm_address_t* saddr, u16 family, u8 mode, u8 proto, u32 reqid);
xfrm_state* xfrm_find_acq(struct net* net, const xfrm_mark* mark, u8 mode, u32 reqid, u32 if_id, u8 proto,
                          const xfrm_address_t* daddr, const xfrm_address_t* saddr, int create, u16 family);
xfrm_state* xfrm_find_acq_byseq(struct net* net, u32 mark, u32 seq);
// The next acquire number, never 0.
u32 xfrm_get_acqseq();
// Raises the generation of the states a new one supersedes. Under
// `state_lock`, before the new state is linked.
void __xfrm_state_bump_genids(xfrm_state* xnew);

// Inserts a main policy of `dir` (0-2), replacing an equal one (which
// gives it its index) unless `exclusive`: 0, -EEXIST or -ENOMEM. The
// tables take their own reference.
int xfrm_policy_insert(int dir, xfrm_policy* policy, int exclusive);
// Unlinks and kills a policy: 0, or -ENOENT when it was not linked.
int xfrm_policy_delete(xfrm_policy* policy, int dir);
// The policy with this index (or equal selector), with a reference, or
// null; `delete` also removes it. *err is -ENOENT for an index that is not
// of `dir`, else 0.
xfrm_policy* xfrm_policy_byid(struct net* net, const xfrm_mark* mark, u32 if_id, u8 type, int dir, u32 id,
                              int delete_, int* err);
xfrm_policy* xfrm_policy_bysel_ctx(struct net* net, const xfrm_mark* mark, u32 if_id, u8 type, int dir,
                                   const xfrm_selector* sel, const void* ctx, int delete_, int* err);
// Removes every main policy of `type` (or offloaded to `dev`): 0, or -ESRCH
// when there was none.
int xfrm_policy_flush(struct net* net, u8 type, bool task_valid);
int xfrm_dev_policy_flush(struct net* net, net_device* dev, bool task_valid);
void xfrm_policy_walk_init(struct xfrm_policy_walk* walk, u8 type);
// Calls `func` for each policy from where the walk stopped; a non-zero
// result suspends the walk before that policy and is returned. -EINVAL for
// a bad type, -ENOENT when the walk delivered nothing.
int xfrm_policy_walk(struct net* net, struct xfrm_policy_walk* walk, int (*func)(xfrm_policy*, int, int, void*),
                     void* data);
void xfrm_policy_walk_done(struct xfrm_policy_walk* walk, struct net* net);
// Queues the rebuild of the tables after the thresholds changed.
void xfrm_policy_hash_rebuild(struct net* net);
// The main policy of `dir` a flow of `family` (ipv4_flow or flowi6) falls
// under, with a reference, or null.
xfrm_policy* xfrm_policy_lookup_bytype(struct net* net, const void* fl, u16 family, u8 dir, u32 if_id);

// The route to use for a flow of family `family` (the transformed bundle,
// the given route, or an error pointer). The given route's reference passes
// to the result.
dst_entry* xfrm_lookup_with_ifid(struct net* net, dst_entry* dst_orig, const void* fl, u16 family,
                                 const sock* sk, int flags, u32 if_id);
// A socket's per-socket IPsec policy (the IPv4 options 16 and 17): 0 or a
// negative error.
int xfrm_user_policy(sock* sk, int optname, sockptr_t optval, int optlen);
// The per-socket policies of a socket: freed when it is destroyed, copied
// into the control socket that answers for it (0 or -ENOMEM).
void xfrm_sk_free_policy(sock* sk);
int xfrm_sk_clone_policy(sock* sk, const sock* osk);
// The receiver of UDP-encapsulated IPsec datagrams (UDP_ENCAP 0 to 2): 0
// when consumed, a positive value to go on as plain UDP, or a negative
// protocol number to deliver the buffer again as.
int xfrm4_udp_encap_rcv(sock* sk, sk_buff* skb);
// The inbound check of a received packet against the policy of `dir`
// (0 inbound, 2 forward; 4 added builds the reply's flow key): 1 to
// accept, 0 to reject (the caller drops the packet).
int __xfrm_policy_check(sock* sk, int dir, sk_buff* skb, unsigned short family);
// The callers' form: accepts at once what no policy, path or setting
// concerns, and calls the full check otherwise.
bool __xfrm_policy_check2(sock* sk, int dir, sk_buff* skb, unsigned short family, bool reverse);
// For an ICMP or ICMPv6 message (data at its header of icmp_len bytes) that
// the inbound policy refused: it passes when it came through an association
// marked for ICMP and the packet it quotes (an ip_len-byte header after the
// ICMP header) would pass in the reverse direction. 0 to accept, else the
// drop reason.
skb_drop_reason xfrm_icmp_quoted_policy_check(sk_buff* skb, unsigned short family, unsigned int icmp_len,
                                              unsigned int ip_len);
// Gives a forwarded packet the outbound bundle of its flow: 1 to go on,
// 0 to drop it (its route is then cleared).
int __xfrm_route_forward(sk_buff* skb, unsigned short family);
// The callers' form: no outbound policy and an accepting default, or a
// route that needs no transform, go on at once.
bool xfrm_route_forward(sk_buff* skb, unsigned short family);
// The inbound policy check of a socketless IPv6 packet: true to accept.
bool xfrm6_policy_check_in(struct net* net, sk_buff* skb);
// The forward-direction policy check of an IPv6 packet being forwarded:
// true to accept.
bool xfrm6_policy_check_fwd(struct net* net, sk_buff* skb);
// The route of a forwarded IPv6 packet through the namespace's outbound
// policies (the packet's route may be replaced): true to go on.
bool xfrm6_route_forward(sk_buff* skb);
// The IPv6 glue of the IPsec layer, started and stopped with IPv6 routing:
// 0 or a negative error.
int xfrm6_init();
void xfrm6_fini();
ORVEK_C_END

// The handler of the per-socket policy options (xfrm_user_policy) in a
// family's socket-option table (a record of the socket, the option and its
// value): CAP_NET_ADMIN in the socket's namespace is required.
template <class Args>
int xfrm_sockopt_set_policy(const Args& a)
{
    if (!sockopt_ns_capable(sock_net(a.sk)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    return xfrm_user_policy(a.sk, a.optname, a.optval, int(a.optlen));
}

// Takes a reference on a policy the caller already holds or reaches
// under RCU with a non-zero count.
inline void xfrm_pol_hold(xfrm_policy* policy)
{
    if (policy)
        refcount_inc(&policy->refcnt);
}

inline void xfrm_state_hold(xfrm_state* x) { refcount_inc(&x->refcount); }

// Drops a reference; the last one hands the state to the collector.
inline void xfrm_state_put(xfrm_state* x)
{
    if (refcount_dec_and_test(&x->refcount))
        __xfrm_state_destroy(x);
}

// Drops a reference; the last one destroys the (dead) policy.
inline void xfrm_pol_put(xfrm_policy* policy)
{
    if (refcount_dec_and_test(&policy->refcnt))
        xfrm_policy_destroy(policy);
}

}  // namespace orvek
